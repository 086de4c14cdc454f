/*
 * Checks a tile in memory against the SHA-256 recorded for it in the container layout, and renders
 * digests and held verifications as text. verifyTile tests the digest table, then the index, then
 * the length, and hashes only once these hold; a mismatch is thrown with both digests in hex.
 */
#include "model-config/digest/TileDigestPolicy.hpp"

#include <algorithm>

#include "storage/containers/TileContainerError.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {

namespace {

std::string joinedHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::string& pair : hexByteStrings(bytes)) out += pair;
    return out;
}

}  // namespace

std::string HeldVerificationAuthority::summary() const {
    return sourceRepository + "@" + sourceRevision + ", " + std::to_string(verifiedFileCount) + " files / " +
           std::to_string(verifiedBytes) + " B verified";
}

std::vector<std::string> hexByteStrings(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(bytes.size());
    // High nibble first, so the byte 0xa5 becomes "a5".
    for (std::uint8_t byte : bytes) out.push_back({digits[byte >> 4], digits[byte & 0x0f]});
    return out;
}

void TileDigestPolicy::verifyTile(std::span<const std::uint8_t> tile, const QuantizedTileContainer::Layout& layout,
                                  std::int64_t index) {
    if (!layout.tileDigests) {
        throw TileContainerError::contentKindMismatch("this container carries no per-tile digests");
    }
    const auto& digests = *layout.tileDigests;
    // The sign is tested before the cast, which would wrap a negative index. The bound is the
    // digest table's own size, since that is what gets indexed.
    if (index < 0 || static_cast<std::uint64_t>(index) >= digests.size()) {
        throw TileContainerError::tileOutOfRange(index, layout.tileCount);
    }
    const auto stride = static_cast<std::uint64_t>(std::max<std::int64_t>(layout.tileStride, 0));
    if (tile.size() < stride) throw TileContainerError::truncated("<memory>", stride, tile.size());
    // Only the first stride bytes count, so a longer span passes and its tail is ignored.
    const SHA256::Digest computed = SHA256::digest(tile.first(static_cast<std::size_t>(stride)));
    const auto& recorded = digests[static_cast<std::size_t>(index)];
    if (!std::equal(computed.begin(), computed.end(), recorded.begin(), recorded.end())) {
        throw TileContainerError::digestMismatch(index, joinedHex(recorded), joinedHex(computed));
    }
}

}  // namespace corvane
