/*
 * Describes a container's tiles and points at single tiles inside bytes that have already landed;
 * the pointers borrow those bytes, which must outlive them.
 */
#include "kimi-k3/experts/backend/LandedTiles.hpp"

namespace corvane {

ExpertTileFormat containerTileFormat(const FlagshipLayerStreams::ExpertContainer& container) {
    ExpertTileFormat format;
    format.mode = tensor::QuantizationMode::mxfp4;
    format.bits = 4;
    format.groupSize = 32;
    format.rowsPerTile = container.layout.geometry.rows;
    format.tilesPerExpert = container.tilesPerExpert;
    format.inFeatures = container.inFeatures;
    return format;
}

LandedTile landedTile(std::span<const std::byte> bytes, std::int64_t offset, std::size_t expert, std::int64_t band,
                      const FlagshipLayerStreams::ExpertContainer& container) {
    // With offset 4096 and scaleOffsetInTile 3840, the codes start at byte 4096 and the scales at
    // 7936; the whole tile must lie inside the span.
    const std::byte* tile = bytes.data() + offset;
    return {expert, band, reinterpret_cast<const std::uint32_t*>(tile),
            reinterpret_cast<const std::uint8_t*>(tile + container.layout.scaleOffsetInTile)};
}

}  // namespace corvane
