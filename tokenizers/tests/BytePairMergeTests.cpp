/*
 * Checks the merger against the plain rescanning merge, on hand-picked cases and on seeded words.
 * A case holds a word and the ranks of byte strings, and both sides look up the joined bytes of
 * two neighbours in that same table, so a difference comes from the order of merging and not from
 * the ranks. Each word goes through both key scans, and the resulting parts are compared as
 * strings.
 */
#include "tokenizers/bpe/BytePairMerge.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/RescanningMerge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::bpe {
namespace {

// Ranks of joined byte strings, looked up by the bytes of two neighbouring parts.
struct BytePairMergeCase {
    std::string name;
    std::string word;
    std::map<std::string, std::int64_t> ranks;
};

// GoogleTest finds this by its name and signature and prints the case's name in place of its raw
// contents.
void PrintTo(const BytePairMergeCase& c, std::ostream* out) { *out << c.name; }

constexpr std::int64_t bytePairMergeHuge = std::int64_t{1} << 60;  // too large to pack beside an index

std::vector<std::string> mergedParts(const BytePairMergeCase& c, KeyScan scan) {
    Merger merger(scan);
    // Every part starts with the same id, 0, because the rule below judges a pair by its bytes and
    // never reads ids.
    merger.start(c.word.size(), [](std::size_t) { return std::int64_t{0}; });
    merger.run([&](const Part& left, const Part& right) -> std::optional<Merge> {
        // Neighbouring parts touch, so the bytes from the left one's begin to the right one's end
        // are the joined string.
        const auto found = c.ranks.find(c.word.substr(left.begin, right.end - left.begin));
        if (found == c.ranks.end()) return std::nullopt;
        return Merge{found->second, found->second};
    });
    std::vector<std::string> parts;
    for (const Part& part : merger.parts()) parts.push_back(c.word.substr(part.begin, part.end - part.begin));
    return parts;
}

class BytePairMergeTest : public ::testing::TestWithParam<BytePairMergeCase> {};

TEST_P(BytePairMergeTest, AgreesWithRescanning) {
    const BytePairMergeCase& c = GetParam();
    const auto expected = tokenizertesting::rescanningMerge(c.word, [&](const std::string& a, const std::string& b) {
        const auto found = c.ranks.find(a + b);
        return found == c.ranks.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    });
    // Both scans must give the same parts, whichever of them a machine would use by default.
    EXPECT_EQ(mergedParts(c, KeyScan::fastest), expected);
    EXPECT_EQ(mergedParts(c, KeyScan::portable), expected);
}

std::string bytePairMergeRepeated(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Results worth knowing when a case fails: LargeRanksInRankOrder joins "bc" first and ends as "a",
// "bc", "d". SmallRanksBeforeLargeOnes joins both "ab" before any large rank, then "cab", and ends
// as "ab", "cab", "c". NegativeAndZeroRanks takes "qr" over the equal "rs" further right and stops
// at "p", "qr", "s", so its "pqrs" entry is never reached.
INSTANTIATE_TEST_SUITE_P(
    Ranks, BytePairMergeTest,
    ::testing::Values(
        BytePairMergeCase{"SmallRanksLeftmostFirst", "aaaa", {{"aa", 1}, {"aaaa", 2}}},
        // Large ranks are ordered among themselves by their true values, not their packed keys.
        BytePairMergeCase{
            "LargeRanksInRankOrder",
            "abcd",
            {{"ab", bytePairMergeHuge + 2}, {"bc", bytePairMergeHuge + 1}, {"cd", bytePairMergeHuge + 3}}},
        BytePairMergeCase{"SmallRanksBeforeLargeOnes",
                          "abcabc",
                          {{"ab", 5},
                           {"bc", bytePairMergeHuge},
                           {"abc", bytePairMergeHuge + 7},
                           {"ca", 9},
                           {"cab", bytePairMergeHuge - 1},
                           {"abcabc", 3}}},
        BytePairMergeCase{"EqualLargeRanksLeftmostFirst", "xxxx", {{"xx", bytePairMergeHuge}, {"xxxx", 1}}},
        BytePairMergeCase{"NegativeAndZeroRanks", "pqrs", {{"pq", 0}, {"qr", -4}, {"rs", -4}, {"pqrs", -5}}},
        BytePairMergeCase{"LongWordThroughTheHeap",
                          bytePairMergeRepeated("abc", Merger::longestScannedWord),
                          {{"ab", 1}, {"bc", 2}, {"ca", bytePairMergeHuge}, {"abab", 3}, {"abca", 4}}},
        BytePairMergeCase{"NothingMerges", "xyz", {}}, BytePairMergeCase{"EmptyWord", "", {{"ab", 1}}},
        BytePairMergeCase{"OneByte", "a", {{"aa", 1}}},
        // Merges at both ends of the longest scanned word, whose keys fill the scan exactly.
        BytePairMergeCase{"LongestScannedWord",
                          "q" + bytePairMergeRepeated("ab", Merger::longestScannedWord / 2 - 1) + "z",
                          {{"qa", 1}, {"bz", 1}, {"ab", 2}, {"abab", 3}, {"qab", 4}}}),
    [](const ::testing::TestParamInfo<BytePairMergeCase>& info) { return info.param.name; });

// Seeded words of every scanned length over a small alphabet, with seeded ranks for many of their
// byte strings (ties included): both scans merge exactly as rescanning does.
TEST(BytePairMergeScanTest, BothScansAgreeWithRescanningOnSeededWords) {
    // The fixed seed makes a failing round come back on the next run.
    tokenizertesting::SeededRandom random(41);
    for (int round = 0; round < 400; ++round) {
        BytePairMergeCase c{"seeded", "", {}};
        const std::size_t length = 1 + random.below(Merger::longestScannedWord);
        // Four letters make byte strings recur within a word, so one rank often applies in several
        // places.
        for (std::size_t i = 0; i < length; ++i) c.word += static_cast<char>('a' + random.below(4));
        for (int entry = 0; entry < 60; ++entry) {
            const std::size_t begin = random.below(length);
            const std::size_t size = 2 + random.below(5);
            // `substr` stops at the word's end, so an entry can be shorter than the size drawn; a
            // single byte is never looked up, as joined pairs have at least two. A repeated string
            // keeps its first rank. Ranks run from 0 to 39, so among 60 entries ties are common.
            c.ranks.emplace(c.word.substr(begin, size), static_cast<std::int64_t>(random.below(40)));
        }
        const auto expected =
            tokenizertesting::rescanningMerge(c.word, [&](const std::string& a, const std::string& b) {
                const auto found = c.ranks.find(a + b);
                return found == c.ranks.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
            });
        // ASSERT ends the test at the first mismatch and prints the word that caused it.
        ASSERT_EQ(mergedParts(c, KeyScan::fastest), expected) << c.word;
        ASSERT_EQ(mergedParts(c, KeyScan::portable), expected) << c.word;
    }
}

}  // namespace
}  // namespace corvane::bpe
