// A tile container a unit's manifest lists: its header read through the unit's file access, with
// the file's length, and the manifest entry's geometry, held against it; and the shape every
// family's units give a single block-scaled FP8 matrix, with the record such a matrix is kept by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {

struct PayloadTileContainer {
    QuantizedTileContainer::Layout layout;
    // "<name> byte length disagrees with its header or manifest" when the file's length is not
    // both the header's and the entry's.
    std::optional<std::string> refusal;
};

// The header of the tile container at `path`, the file closed again before the call returns; the
// opener's, the header reader's and fstat's errors pass through.
PayloadTileContainer readPayloadTileContainer(const ModelFileAccess& access, const std::string& path,
                                              const UnitManifestFile& file);

// The entry gives rows, cols, count, element_bits, group and layout, each equal to the header's.
bool manifestGeometryAgrees(const UnitManifestFile& file, const QuantizedTileContainer::Layout& layout);

// readPayloadTileContainer, then "<name> manifest geometry disagrees with its container header" for
// an entry whose geometry does not agree with the header's.
PayloadTileContainer readManifestTileContainer(const ModelFileAccess& access, const std::string& path,
                                               const UnitManifestFile& file);

// One checkpoint-derived tile with one digest, FP8 E4M3 with E8M0 scales over `block` x `block`
// blocks, and the entry's block_rows equal to `block`.
bool isSingleBlockFP8Matrix(const QuantizedTileContainer::Layout& layout, const UnitManifestFile& file,
                            std::int64_t block);
// "<name> is not a single checkpoint-derived FP8 [<block>, <block>] matrix" unless it is one.
std::optional<std::string> singleBlockFP8MatrixRefusal(const QuantizedTileContainer::Layout& layout,
                                                       const UnitManifestFile& file, std::int64_t block);

// A single block-scaled FP8 matrix of a unit: its tensor, the container file holding its one tile
// (of `bytes` bytes) and the container's layout.
struct TileMatrixRecord {
    std::string tensor;
    std::string reference;
    std::uint64_t bytes = 0;
    QuantizedTileContainer::Layout layout;
    friend bool operator==(const TileMatrixRecord&, const TileMatrixRecord&) = default;
};

}  // namespace corvane
