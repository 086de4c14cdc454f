// The n-gram geometry: primes, offsets, padded rows, multipliers and refusals.
#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/ngram/Qwen4NGramGeometry.hpp"

namespace corvane {
namespace {

using U = std::vector<std::uint64_t>;

// Pins the geometry to small numbers that can be checked by hand, then tests the multipliers'
// properties and the refusals. The arguments run in the order of the long make: vocabulary, n,
// heads per n-gram, prime base, row divisor, seed, EOS and table index. Most calls vary one or two
// of them from a common pattern, so a failure points to the argument at work.
TEST(Qwen4NGramGeometryTest, PrimesOffsetsAndRows) {
    const auto single = Qwen4NGramGeometry::make(100, 2, 1, 2, 3, 1234, 1, 0);
    EXPECT_EQ(single.headVocabularySizes, U{2});
    EXPECT_EQ(single.headOffsets, U{0});
    EXPECT_EQ(single.rows, 2u);
    EXPECT_EQ(single.paddedRows, 3u);

    // Two heads per n-gram at n = 3 make 2 * (3 - 1) = 4 heads. The offsets add up the primes
    // before each head: 0, 11, 11 + 13 = 24, 24 + 17 = 41, and 41 + 19 = 60 rows.
    const auto four = Qwen4NGramGeometry::make(100, 3, 2, 10, 64, 1234, 1, 0);
    EXPECT_EQ(four.headVocabularySizes, (U{11, 13, 17, 19}));
    EXPECT_EQ(four.headOffsets, (U{0, 11, 24, 41}));
    EXPECT_EQ(four.rows, 60u);
    EXPECT_EQ(four.paddedRows, 64u);
    // Table 1 continues after the four primes of table 0.
    EXPECT_EQ(Qwen4NGramGeometry::make(100, 3, 2, 10, 64, 1234, 1, 1).headVocabularySizes, (U{23, 29, 31, 37}));
    // A base that is not prime moves up to the next one, 4 to 5.
    EXPECT_EQ(Qwen4NGramGeometry::make(100, 2, 1, 4, 1, 1234, 1, 0).headVocabularySizes, U{5});
}

TEST(Qwen4NGramGeometryTest, MultipliersAreOddBoundedAndSeeded) {
    const std::int64_t vocabulary = 248320;
    const auto geometry = Qwen4NGramGeometry::make(vocabulary, 4, 2, 1000, 64, 1234, 1, 0);
    ASSERT_EQ(geometry.multipliers.size(), 4u);
    for (const std::int64_t m : geometry.multipliers) {
        EXPECT_EQ(m % 2, 1);
        // Under this bound a token id below the vocabulary size times the multiplier cannot
        // overflow int64.
        EXPECT_LT(m, std::numeric_limits<std::int64_t>::max() / vocabulary);
    }
    EXPECT_EQ(geometry, Qwen4NGramGeometry::make(vocabulary, 4, 2, 1000, 64, 1234, 1, 0));
    // Only the seed changes here, and only the table index in the next check.
    EXPECT_NE(geometry.multipliers, Qwen4NGramGeometry::make(vocabulary, 4, 2, 1000, 64, 1235, 1, 0).multipliers);
    EXPECT_NE(geometry.multipliers, Qwen4NGramGeometry::make(vocabulary, 4, 2, 1000, 64, 1234, 1, 1).multipliers);
    // The first multiplier of seed 0, table 0, by hand: SplitMix64 of 0x3C6EF372FE94F82A.
    std::uint64_t z = 0x3C6EF372FE94F82Aull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Repeats the modulus rule of make for a vocabulary of 100, doubled and made odd below.
    const std::uint64_t modulus = (9223372036854775807ull / 100) >> 1;
    EXPECT_EQ(Qwen4NGramGeometry::make(100, 2, 1, 2, 1, 0, 1, 0).multipliers[0],
              static_cast<std::int64_t>(2 * (z % modulus) + 1));
}

TEST(Qwen4NGramGeometryTest, Refusals) {
    // Returns the error's text, or "(accepted)" when nothing was thrown, so a missing refusal
    // shows up as a plain string mismatch. Other exception types are not caught and fail the test.
    const auto text = [](auto body) {
        try {
            body();
        } catch (const Qwen4Error& error) {
            EXPECT_TRUE(std::holds_alternative<Qwen4Error::NGram>(error.errorCase()));
            return std::string(error.what());
        }
        return std::string("(accepted)");
    };
    const std::string sizes = "invalid Qwen4 n-gram input: an n-gram geometry needs positive sizes and n >= 2";
    // Each of these four calls spoils one argument: n of 1, no heads, a prime base of 1, and a
    // table index of -1.
    EXPECT_EQ(text([] { Qwen4NGramGeometry::make(100, 1, 1, 2, 1, 0, 1, 0); }), sizes);
    EXPECT_EQ(text([] { Qwen4NGramGeometry::make(100, 2, 0, 2, 1, 0, 1, 0); }), sizes);
    EXPECT_EQ(text([] { Qwen4NGramGeometry::make(100, 2, 1, 1, 1, 0, 1, 0); }), sizes);
    EXPECT_EQ(text([] { Qwen4NGramGeometry::make(100, 2, 1, 2, 1, 0, 1, -1); }), sizes);
    // Ids run from 0 to 99, so 100 is the first EOS outside.
    EXPECT_EQ(text([] { Qwen4NGramGeometry::make(100, 2, 1, 2, 1, 0, 100, 0); }),
              "invalid Qwen4 n-gram input: EOS 100 is outside the vocabulary of 100");
}

}  // namespace
}  // namespace corvane
