/*
 * Checks how a tile's bytes are compared with the SHA-256 digest recorded for its index, and which
 * error comes out when they cannot be or do not match. A small layout of two tiles is built afresh
 * for each verification test, which then changes the bytes, the index or the digests and calls the
 * verifier. The remaining tests cover the choice between verifying on every load and relying on a
 * held authority, and the hex text of bytes.
 */
#include "model-config/digest/TileDigestPolicy.hpp"

#include <gtest/gtest.h>

#include "model-config/tests/ConfigTestSupport.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

// Two 8-byte tiles with their recorded digests.
struct Tiles {
    std::vector<std::uint8_t> first{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<std::uint8_t> second{9, 9, 9, 9, 9, 9, 9, 9};
    // Only the count, stride and digests are set, and they must agree with the two vectors: two
    // tiles of 8 bytes, digests in index order.
    QuantizedTileContainer::Layout layout;

    Tiles() {
        layout.tileCount = 2;
        layout.tileStride = 8;
        const auto a = SHA256::digest(std::span<const std::uint8_t>(first));
        const auto b = SHA256::digest(std::span<const std::uint8_t>(second));
        layout.tileDigests =
            std::vector<QuantizedTileContainer::TileDigest>{{a.begin(), a.end()}, {b.begin(), b.end()}};
    }
};

TEST(TileDigestPolicy, MatchingTilesPassAndBytesPastTheStrideAreIgnored) {
    Tiles t;
    EXPECT_NO_THROW(TileDigestPolicy::verifyTile(t.first, t.layout, 0));
    // Nine bytes against a stride of 8: if the extra 42 were hashed, the digest would differ and
    // the call would throw.
    std::vector<std::uint8_t> longer = t.second;
    longer.push_back(42);
    EXPECT_NO_THROW(TileDigestPolicy::verifyTile(longer, t.layout, 1));
}

TEST(TileDigestPolicy, RefusalsInOrder) {
    Tiles t;
    QuantizedTileContainer::Layout withoutDigests = t.layout;
    withoutDigests.tileDigests.reset();
    // Index -5 is out of range as well, so this call shows that absent digests are reported before
    // the index is looked at.
    expectThrowsEqual(TileContainerError::contentKindMismatch("this container carries no per-tile digests"),
                      [&] { TileDigestPolicy::verifyTile(t.first, withoutDigests, -5); });
    expectThrowsEqual(TileContainerError::tileOutOfRange(-1, 2),
                      [&] { TileDigestPolicy::verifyTile(t.first, t.layout, -1); });
    // With two tiles the valid indexes are 0 and 1, so the count itself is the first one refused
    // at the upper end.
    expectThrowsEqual(TileContainerError::tileOutOfRange(2, 2),
                      [&] { TileDigestPolicy::verifyTile(t.first, t.layout, 2); });
    // Seven bytes cannot fill the stride of 8. The error is about length, with the needed and
    // given sizes, rather than a digest mismatch.
    const std::vector<std::uint8_t> shortTile(t.first.begin(), t.first.end() - 1);
    expectThrowsEqual(TileContainerError::truncated("<memory>", 8, 7),
                      [&] { TileDigestPolicy::verifyTile(shortTile, t.layout, 0); });
    expectThrowsEqual(TileContainerError::truncated("<memory>", 8, 0),
                      [&] { TileDigestPolicy::verifyTile({}, t.layout, 0); });
}

TEST(TileDigestPolicy, AFlippedByteNamesBothDigests) {
    Tiles t;
    std::vector<std::uint8_t> flipped = t.first;
    // Byte 5 goes from 0x06 to 0x16: a single changed bit with the length still right, so only the
    // digest can tell.
    flipped[5] ^= 0x10;
    try {
        TileDigestPolicy::verifyTile(flipped, t.layout, 0);
        FAIL() << "a flipped byte passed";
    } catch (const TileContainerError& error) {
        const auto* mismatch = std::get_if<TileContainerError::DigestMismatch>(&error.errorCase());
        // A fatal check, because the lines below dereference the pointer, which is null when the
        // error holds another case.
        ASSERT_NE(mismatch, nullptr) << error.what();
        EXPECT_EQ(mismatch->index, 0);
        EXPECT_EQ(mismatch->recorded, hexString(std::span<const std::uint8_t>((*t.layout.tileDigests)[0])));
        EXPECT_EQ(mismatch->computed, hexString(SHA256::digest(std::span<const std::uint8_t>(flipped))));
        // SHA-256 gives 32 bytes, written as two hex digits each.
        EXPECT_EQ(mismatch->computed.size(), 64u);
        EXPECT_NE(mismatch->recorded, mismatch->computed);
    }
}

TEST(TileDigestPolicy, PolicyCasesAndSummary) {
    auto holder = std::make_shared<int>(7);
    const TileDigestPolicy trusted = TileDigestPolicy::trustHeldAuthority({"org/model", "abc123", 3, 1024, holder});
    EXPECT_FALSE(trusted.verifiesEveryLoad());
    EXPECT_TRUE(TileDigestPolicy::verifyEveryLoad().verifiesEveryLoad());
    EXPECT_EQ(std::get<TileDigestPolicy::TrustHeldAuthority>(trusted.policyCase()).authority.summary(),
              "org/model@abc123, 3 files / 1024 B verified");
    // One count is the local pointer and one the policy's. The temporary authority passed in is
    // already gone, and std::get above returned a reference, so neither adds to it.
    EXPECT_EQ(holder.use_count(), 2);  // the policy keeps the holder alive
}

TEST(HexByteStrings, TwoLowercaseDigitsPerByte) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0a, 0xff};
    // The leading zero stays, so 0x0a becomes "0a" and each string has the same width.
    EXPECT_EQ(hexByteStrings(bytes), (std::vector<std::string>{"00", "0a", "ff"}));
    EXPECT_TRUE(hexByteStrings({}).empty());
}

}  // namespace
}  // namespace corvane
