// The shape and encoding of one quantized tile, and the sizes derived from it.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/containers/TileEncoding.hpp"

namespace corvane {

struct TileGeometry {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t groupSize = 0;
    std::int64_t bits = 0;
    TileQuantMode quantMode = TileQuantMode::mxfp4;
    TileScaleDType scaleDType = TileScaleDType::uint8E8M0;
    std::int64_t scaleBlockRows = 1;

    TileGeometry() = default;
    // Without a scale type the affine mode gets bfloat16 and the other modes uint8-e8m0.
    TileGeometry(std::int64_t rows, std::int64_t cols, std::int64_t groupSize, std::int64_t bits,
                 TileQuantMode quantMode, std::optional<TileScaleDType> scaleDType = std::nullopt,
                 std::int64_t scaleBlockRows = 1);

    // The derived sizes below throw TileContainerError (geometryUnsupported) for a geometry
    // whose values cannot produce them (a zero divisor or an overflowing product); geometries
    // that passed validation always produce them.

    // rows x cols x bits / 8.
    std::int64_t packedBytesPerTile() const;
    // cols / groupSize.
    std::int64_t groupsPerRow() const;
    // rows / scaleBlockRows.
    std::int64_t scaleRows() const;
    // scaleRows x groupsPerRow x the scale element size.
    std::int64_t scaleBytesPerTile() const;
    // One bias per scale in the affine mode, none otherwise.
    std::int64_t biasBytesPerTile() const;

    bool isCanonicalMXFP4() const;
    bool hasRowGroupScales() const { return scaleBlockRows == 1; }

    friend bool operator==(const TileGeometry&, const TileGeometry&) = default;
};

}  // namespace corvane
