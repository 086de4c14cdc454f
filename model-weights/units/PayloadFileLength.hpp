// The length of one payload file of a unit against its manifest entry's, and for a tile container
// against its header's too, the file opened through the unit's file access and closed again
// before the call returns.
#pragma once

#include <optional>
#include <string>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {

// "<name> is <length> bytes; manifest says <bytes>" when the file at `path` is not the entry's
// length; absent when it is. The opener's and fstat's errors pass through.
std::optional<std::string> payloadLengthRefusal(const ModelFileAccess& access, const std::string& path,
                                                const UnitManifestFile& file);

struct PayloadTileContainer {
    QuantizedTileContainer::Layout layout;
    // "<name> byte length disagrees with its header or manifest" when the file's length is not
    // both the header's and the entry's.
    std::optional<std::string> refusal;
};

// The header of the tile container at `path`; the opener's, the header reader's and fstat's
// errors pass through.
PayloadTileContainer readPayloadTileContainer(const ModelFileAccess& access, const std::string& path,
                                              const UnitManifestFile& file);

}  // namespace corvane
