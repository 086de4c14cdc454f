#include "tokenizers/bpe/PairTable.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvane::bpe {
namespace {

// Many pairs from the smallest table: every one is found through the moves and doublings,
// and pairs that were never entered (including swapped ones) are not.
TEST(PairTableTest, FindsEveryPairAfterGrowing) {
    PairTable table;
    constexpr std::int64_t side = 300;
    for (std::int64_t left = 0; left < side; ++left) {
        for (std::int64_t right = left % 3; right < side; right += 3) {
            table.insert(left, right, Merge{left * side + right, left + right});
        }
    }
    for (std::int64_t left = 0; left < side; ++left) {
        for (std::int64_t right = 0; right < side; ++right) {
            const Merge merge = table.mergeOf(left, right);
            if (right % 3 == left % 3) {
                ASSERT_EQ(merge.rank, left * side + right) << left << " " << right;
                ASSERT_EQ(merge.token, left + right);
            } else {
                ASSERT_EQ(merge.rank, noMergeRank) << left << " " << right;
                ASSERT_FALSE(table.find(left, right));
            }
        }
    }
}

TEST(PairTableTest, KeepsTheFirstMergeAndNeverFindsOutOfRangeIds) {
    PairTable table;
    table.insert(7, 9, Merge{3, 4});
    table.insert(7, 9, Merge{1, 2});
    ASSERT_TRUE(table.find(7, 9));
    EXPECT_EQ(table.find(7, 9)->rank, 3);
    EXPECT_EQ(table.find(7, 9)->token, 4);
    // The empty slot's key: empty slots must not answer for it.
    EXPECT_FALSE(table.find(-1, -1));
    EXPECT_EQ(table.mergeOf(-1, -1).rank, noMergeRank);
}

}  // namespace
}  // namespace corvane::bpe
