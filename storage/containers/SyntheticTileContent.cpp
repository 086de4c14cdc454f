// The synthetic content of a tile: a packed stream and a scale stream, each seeded from the
// container's seed, the tile's index and a domain constant.
#include <string>

#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/content/DeterministicContent.hpp"

namespace corvane::QuantizedTileContainer {
namespace {

// The 32-bit golden-ratio constant that spaces the tiles' bases.
constexpr std::uint64_t kTileSpacing = 0x9E3779B9ull;

std::uint64_t tileBase(const Layout& layout, std::int64_t tileIndex) {
    if (tileIndex < 0) {
        throw TileContainerError::tileOutOfRange(tileIndex, layout.tileCount);
    }
    return layout.seed + static_cast<std::uint64_t>(tileIndex) * kTileSpacing;
}

}  // namespace

std::uint64_t packedTileSeed(const Layout& layout, std::int64_t tileIndex) {
    return SplitMix64::mix(tileBase(layout, tileIndex) ^ syntheticPackedDomain);
}

std::uint64_t scaleTileSeed(const Layout& layout, std::int64_t tileIndex) {
    return SplitMix64::mix(tileBase(layout, tileIndex) ^ syntheticScaleDomain);
}

std::uint8_t syntheticScaleByte(std::uint64_t scaleSeed, std::int64_t j) {
    const std::uint64_t word = DeterministicContent::word(scaleSeed, static_cast<std::uint64_t>(j));
    return static_cast<std::uint8_t>(syntheticScaleBase + word % syntheticScaleSpan);
}

void fillSyntheticPacked(std::span<std::byte> buffer, const Layout& layout, std::int64_t tileIndex) {
    const std::uint64_t seed = packedTileSeed(layout, tileIndex);
    DeterministicContent::fill(buffer, seed, 0);
}

void fillSyntheticScales(std::span<std::byte> buffer, const Layout& layout, std::int64_t tileIndex) {
    const std::uint64_t seed = scaleTileSeed(layout, tileIndex);
    for (std::size_t j = 0; j < buffer.size(); ++j) {
        buffer[j] = static_cast<std::byte>(syntheticScaleByte(seed, static_cast<std::int64_t>(j)));
    }
}

}  // namespace corvane::QuantizedTileContainer
