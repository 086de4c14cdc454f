// Checking a tile's bytes: synthetic tiles by regenerating them, checkpoint-derived tiles
// against the SHA-256 recorded in the header.
#include <algorithm>

#include "storage/containers/HeaderFields.hpp"
#include "storage/containers/SyntheticTileContainer.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::QuantizedTileContainer {
namespace {

using containers::lowerHex;

// The packed and scale regions must lie inside the tile, or comparing them would read past
// the bytes the caller gave; layouts from validation always satisfy this.
void requireRegionsInsideTile(const Layout& layout, std::int64_t packedBytes, std::int64_t scaleBytes) {
    const std::int64_t stride = layout.tileStride;
    // The order matters: once the scale offset is known to lie in 0..stride, the subtraction
    // cannot go negative, and it avoids the overflow that offset + size could cause. With a stride
    // of 16384 and a scale offset of 12288, 4096 scale bytes pass and 4097 fail.
    const bool inside = stride >= 0 && packedBytes >= 0 && scaleBytes >= 0 && packedBytes <= stride &&
                        layout.scaleOffsetInTile >= 0 && layout.scaleOffsetInTile <= stride &&
                        scaleBytes <= stride - layout.scaleOffsetInTile;
    if (!inside) {
        throw TileContainerError::geometryUnsupported("the layout's packed and scale regions do not lie inside its " +
                                                      std::to_string(stride) + "-byte tile");
    }
}

std::string byteText(std::byte value) { return "0x" + lowerHex(std::to_integer<std::uint8_t>(value)); }

}  // namespace

// Returns nothing when both regions match, or a text naming the first difference, packed bytes
// before scale bytes. Layouts that cannot be checked this way throw instead. Bytes outside the two
// regions are not compared.
std::optional<std::string> verifyTile(std::span<const std::byte> tile, const Layout& layout, std::int64_t tileIndex) {
    if (layout.contentKind != TileContentKind::syntheticDeterministic) {
        throw TileContainerError::contentKindMismatch(
            "verifyTile regenerates content from the seed, and this container is " +
            std::string(name(layout.contentKind)) + "; check its tile digests instead");
    }
    const std::uint64_t packedSeed = packedTileSeed(layout, tileIndex);
    const std::uint64_t scaleSeed = scaleTileSeed(layout, tileIndex);
    const std::string prefix = "tile " + std::to_string(tileIndex) + ": ";
    // The sign is tested first because a negative stride would turn into a huge unsigned number in
    // the cast. A tile longer than the stride is accepted.
    if (layout.tileStride < 0 || tile.size() < static_cast<std::uint64_t>(layout.tileStride)) {
        return prefix + "got " + std::to_string(tile.size()) + " bytes, expected " + std::to_string(layout.tileStride);
    }
    const std::int64_t packedBytes = layout.geometry.packedBytesPerTile();
    const std::int64_t scaleBytes = layout.geometry.scaleBytesPerTile();
    // Together with the size check above this keeps first() and subspan() in range: the regions
    // lie inside the stride, and the stride inside the tile.
    requireRegionsInsideTile(layout, packedBytes, scaleBytes);

    auto packed = tile.first(static_cast<std::size_t>(packedBytes));
    // Each tile's packed stream starts at offset 0 of its own seed, so the reported mismatch
    // offset is also an index into packed.
    const auto packedCheck = DeterministicContent::verify(packed, packedSeed, 0);
    if (packedCheck.firstMismatchOffset) {
        const std::uint64_t j = *packedCheck.firstMismatchOffset;
        // verify reports only where the difference is, so the one expected byte is generated again
        // for the message.
        const auto expected = DeterministicContent::bytes(packedSeed, j, 1);
        return prefix + "packed byte " + std::to_string(j) + " is " + byteText(packed[j]) + ", expected " +
               byteText(std::byte{expected.front()});
    }
    auto scales =
        tile.subspan(static_cast<std::size_t>(layout.scaleOffsetInTile), static_cast<std::size_t>(scaleBytes));
    // Scale bytes come from their own per-byte function, not from the word stream, so they are
    // compared one at a time.
    for (std::size_t j = 0; j < scales.size(); ++j) {
        const auto expected = std::byte{syntheticScaleByte(scaleSeed, static_cast<std::int64_t>(j))};
        if (scales[j] != expected) {
            return prefix + "scale byte " + std::to_string(j) + " is " + byteText(scales[j]) + ", expected " +
                   byteText(expected);
        }
    }
    return std::nullopt;
}

void verifyTileDigest(std::span<const std::byte> tile, const Layout& layout, std::int64_t tileIndex) {
    if (!layout.tileDigests) {
        throw TileContainerError::contentKindMismatch("this container carries no per-tile digests");
    }
    const auto& digests = *layout.tileDigests;
    // The bound is the digest list's own length, since that is what gets indexed below.
    if (tileIndex < 0 || static_cast<std::uint64_t>(tileIndex) >= digests.size()) {
        throw TileContainerError::tileOutOfRange(tileIndex, layout.tileCount);
    }
    // Unlike verifyTile, which returns a text for a short tile, this function reports every
    // failure by throwing; a negative stride is given as 0 expected bytes.
    if (layout.tileStride < 0 || tile.size() < static_cast<std::uint64_t>(layout.tileStride)) {
        throw TileContainerError::truncated(
            "<memory>", static_cast<std::uint64_t>(std::max<std::int64_t>(layout.tileStride, 0)), tile.size());
    }
    // The hash covers the whole stride, including bytes outside the packed and scale regions;
    // anything the caller passes beyond the stride is left out.
    const SHA256::Digest computed = SHA256::digest(tile.first(static_cast<std::size_t>(layout.tileStride)));
    const TileDigest& recorded = digests[static_cast<std::size_t>(tileIndex)];
    // The four-iterator form also compares lengths, so a recorded digest that is not 32 bytes long
    // is a mismatch and is never read past its end.
    if (!std::equal(recorded.begin(), recorded.end(), computed.begin(), computed.end())) {
        throw TileContainerError::digestMismatch(tileIndex, hexString(recorded), hexString(computed));
    }
}

}  // namespace corvane::QuantizedTileContainer
