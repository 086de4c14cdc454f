/*
 * Checks a byte stream that depends only on a seed and a position, so that any range can be
 * written or verified without producing what comes before it. The tests first tie words to the
 * generator and bytes to words, then compare fills from many offsets with one reference run.
 * Verification is tested by flipping known bytes, and merging by combining partial results.
 */
#include "storage/content/DeterministicContent.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using DeterministicContent::Verification;

constexpr std::uint64_t seed = 0x5EED;

TEST(DeterministicContent, WordsAreTheGeneratorsOutputs) {
    SplitMix64 generator(seed);
    // A word is computed from its index alone, yet must equal what the generator returns on its
    // call number i + 1.
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(DeterministicContent::word(seed, i), generator.next());
    // The reference generator's first output for seed 0.
    EXPECT_EQ(SplitMix64(0).next(), 0xE220A8397B1DCDAFull);
}

TEST(DeterministicContent, BytesAreTheWordsLittleEndian) {
    const auto bytes = DeterministicContent::bytes(seed, 0, 16);
    for (std::size_t i = 0; i < 16; ++i) {
        // The lowest byte comes first: byte 9 is word 1 shifted right by 8 bits.
        EXPECT_EQ(bytes[i], static_cast<std::uint8_t>(DeterministicContent::word(seed, i / 8) >> (8 * (i % 8))));
    }
    EXPECT_TRUE(DeterministicContent::bytes(seed, 0, 0).empty());
    EXPECT_TRUE(DeterministicContent::bytes(seed, 0, -3).empty());
}

TEST(DeterministicContent, FillFromAnyOffsetAgreesWithFillFromZero) {
    const auto whole = DeterministicContent::bytes(seed, 0, 64);
    EXPECT_EQ(DeterministicContent::bytes(seed, 3, 10),
              std::vector<std::uint8_t>(whole.begin() + 3, whole.begin() + 13));
    // Starts in three successive words and lengths from 0 to 40 cover ranges that begin, end or
    // lie wholly inside a word.
    for (std::size_t offset = 0; offset < 24; ++offset) {
        for (std::size_t count = 0; count + offset <= 40; ++count) {
            // One guard byte on each side keeps the value 0xEE unless the fill writes outside its
            // range.
            std::vector<std::uint8_t> part(count + 2, 0xEE);
            DeterministicContent::fill(part.data() + 1, count, seed, offset);
            ASSERT_EQ(part.front(), 0xEE);
            ASSERT_EQ(part.back(), 0xEE) << "wrote past the range";
            ASSERT_TRUE(std::equal(part.begin() + 1, part.end() - 1, whole.begin() + static_cast<long>(offset)))
                << offset << "+" << count;
        }
    }
    DeterministicContent::fill(nullptr, 10, seed, 0);  // an absent destination is left alone
}

TEST(DeterministicContent, VerifyCountsMismatches) {
    auto bytes = DeterministicContent::bytes(seed, 1000, 40);
    EXPECT_EQ(DeterministicContent::verify(bytes.data(), bytes.size(), seed, 1000),
              (Verification{40, 0, std::nullopt}));
    bytes[5] ^= 0xFF;
    bytes[2] ^= 0x01;
    // Positions are absolute in the stream, not relative to the buffer: index 2 is reported as
    // 1000 + 2. The lowest one wins, although index 5 was damaged first.
    EXPECT_EQ(DeterministicContent::verify(bytes.data(), bytes.size(), seed, 1000), (Verification{40, 2, 1002}));
    bytes[39] ^= 0x10;  // in the last partial word
    EXPECT_EQ(DeterministicContent::verify(bytes.data(), bytes.size(), seed, 1000), (Verification{40, 3, 1002}));
    // Wrong seed or offset: nearly every byte differs.
    EXPECT_GT(DeterministicContent::verify(bytes.data(), bytes.size(), seed + 1, 1000).mismatchedBytes, 30);
    // Null data or a zero length yields the empty result, which also counts as exact; a caller who
    // needs proof that bytes were checked must look at the count too.
    EXPECT_EQ(DeterministicContent::verify(nullptr, 10, seed, 0), Verification::empty);
    EXPECT_EQ(DeterministicContent::verify(bytes.data(), 0, seed, 0), Verification::empty);
}

TEST(DeterministicContent, VerifyFromUnalignedOffsets) {
    // Each of these ranges starts and ends inside a word: from offset 7, 29 bytes are 1 byte,
    // three whole words and 4 bytes. The flips hit the partial words at both ends.
    for (std::uint64_t offset : {1ull, 7ull, 9ull, 12345ull}) {
        auto bytes = DeterministicContent::bytes(seed, offset, 29);
        EXPECT_TRUE(DeterministicContent::verify(bytes.data(), bytes.size(), seed, offset).isExact());
        bytes[0] ^= 1;
        bytes[28] ^= 1;
        EXPECT_EQ(DeterministicContent::verify(bytes.data(), bytes.size(), seed, offset),
                  (Verification{29, 2, offset}));
    }
}

TEST(DeterministicContent, Merge) {
    Verification a{10, 1, 500};
    // Counts add up and the smaller position is kept, so parts may be merged in any order; the
    // empty result changes nothing.
    a.merge(Verification{20, 2, 300});
    EXPECT_EQ(a, (Verification{30, 3, 300}));
    Verification b{10, 1, 500};
    b.merge(Verification::empty);
    EXPECT_EQ(b, (Verification{10, 1, 500}));
    Verification c = Verification::empty;
    c.merge(Verification{5, 1, 7});
    EXPECT_EQ(c, (Verification{5, 1, 7}));
    EXPECT_FALSE(c.isExact());
    EXPECT_TRUE(Verification::empty.isExact());
}

}  // namespace
}  // namespace corvane
