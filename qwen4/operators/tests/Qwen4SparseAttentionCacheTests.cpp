// Block rows and the QSA cache: appends across blocks, raw keys bounded by the window, truncation
// and its refusals, rollback equal to a fresh cache, and the byte bounds.
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4SparseAttentionCache.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"

namespace corvane {
namespace {

using namespace qwen4opstest;

// Rows [from, from + n) of one column whose values are their row numbers.
tensor::array numbered(int from, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(from + i);
    return arrayOf(v, {n, 1});
}

// Flattens the parts in order, so a comparison covers content and order but not how the rows are
// split; the split is checked separately through block counts and the size of the gather result.
std::vector<double> joined(const std::vector<tensor::array>& parts) {
    std::vector<double> out;
    for (const auto& p : parts) {
        const auto v = valuesOf(p);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Expected state after more rows join 3 existing ones in blocks of 4. Case ten: 3 + 10 = 13 rows
// give 13 / 4 = 3 whole blocks and 1 tail row. Case five reaches 8 exactly, so no tail remains.
struct BlockCase {
    const char* name;
    int added;
    size_t blocks;
    int tailRows;  // 0: none
};

class Qwen4BlockRowsAppend : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Qwen4BlockRowsAppend, FillTheTailThenWholeBlocks) {
    Qwen4BlockRows rows;
    rows.blockRows = 4;
    rows.append(numbered(0, 3));
    rows.append(numbered(3, GetParam().added));
    EXPECT_EQ(rows.blocks.size(), GetParam().blocks);
    EXPECT_EQ(rows.tail ? rows.tail->shape(0) : 0, GetParam().tailRows);
    EXPECT_EQ(rows.count, 3 + GetParam().added);
    std::vector<double> all;
    for (int i = 0; i < 3 + GetParam().added; ++i) all.push_back(i);
    EXPECT_EQ(joined(rows.segments(0, rows.count)), all);
    // The half-open range starts inside the first block and stops one row before the end. For case
    // one it is [2, 3), which is row 2 alone.
    EXPECT_EQ(joined(rows.segments(2, 3 + GetParam().added - 1)), std::vector<double>(all.begin() + 2, all.end() - 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, Qwen4BlockRowsAppend,
                         ::testing::Values(BlockCase{"five", 5, 2, 0}, BlockCase{"two", 2, 1, 1},
                                           BlockCase{"one", 1, 1, 0}, BlockCase{"ten", 10, 3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4BlockRows, TruncateAndGather) {
    Qwen4BlockRows rows;
    rows.blockRows = 4;
    rows.append(numbered(0, 11));
    EXPECT_EQ(joined(rows.gather({1, 2, 9, 4, 10})), (std::vector<double>{1, 2, 9, 4, 10}));
    EXPECT_EQ(rows.gather({1, 2, 9, 4, 10}).size(), 4u);  // runs {1, 2}, {9}, {4}, {10}
    // Eleven rows are two blocks and a tail of 3. Cutting at 6 falls inside the second whole
    // block, so rows 4 and 5 have to survive as the new tail. The later cut at 4 lands on a block
    // boundary, where the tail must be absent rather than an array of zero rows.
    rows.truncate(6);
    EXPECT_EQ(rows.blocks.size(), 1u);
    EXPECT_EQ(joined(rows.segments(0, 6)), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    rows.truncate(4);
    EXPECT_FALSE(rows.tail.has_value());
    rows.truncate(0);
    EXPECT_TRUE(rows.blocks.empty());
    EXPECT_FALSE(rows.tail.has_value());
}

Qwen4SparseAttentionGeometry smallGeometry() {
    // KV 1 of D 2, ID 2, G 4.
    return Qwen4SparseAttentionGeometry(8, 1, 1, 2, 2, 10000, 1, 2, 4, 4, 1e-6f,
                                        Qwen4SparseAttentionNormConvention::folded,
                                        Qwen4SparseAttentionTieRule::lowerGroupIndex);
}

// Appends positions [from, from + n): keys, values and raw keys carry the position; a group key
// per group completed carries its group index.
void feed(Qwen4SparseAttentionCache& cache, int from, int n) {
    std::vector<double> kv, raw, groups;
    for (int p = from; p < from + n; ++p) {
        kv.insert(kv.end(), {double(p), double(p)});
        raw.insert(raw.end(), {double(p), -double(p)});
    }
    // Integer division counts the groups closed before and after the append. Feeding 4 rows from 6
    // runs g from 6 / 4 = 1 to below 10 / 4 = 2, so only group 1 gets a key. An append that closes
    // no group leaves groupKeys empty.
    for (int g = from / 4; g < (from + n) / 4; ++g) groups.insert(groups.end(), {double(g), double(g)});
    std::optional<tensor::array> groupKeys;
    if (!groups.empty()) groupKeys = arrayOf(groups, {static_cast<int>(groups.size() / 2), 2});
    cache.append(arrayOf(kv, {n, 1, 2}), arrayOf(kv, {n, 1, 2}), groupKeys, arrayOf(raw, {n, 2}));
}

std::string cacheError(const std::function<void()>& call) {
    try {
        call();
    } catch (const Qwen4SparseAttentionError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Qwen4SparseAttentionCache, RawKeysCoverTheWindowAndTheOpenGroup) {
    Qwen4SparseAttentionCache cache(smallGeometry(), 3, 8);
    feed(cache, 0, 6);
    feed(cache, 6, 4);
    EXPECT_EQ(cache.length(), 10);
    // Window 3 at length 10 allows a return to length 7, whose open group starts at 4, so raw keys
    // from 4 on must stay. With window 0 at length 8 no group is open and none are kept.
    EXPECT_EQ(cache.rawIndexKeyStart(), 4);
    EXPECT_EQ(cache.groupCount(), 2);
    EXPECT_EQ(valuesOf(*cache.rawIndexKeys(8)), (std::vector<double>{8, -8, 9, -9}));

    Qwen4SparseAttentionCache none(smallGeometry(), 0, 8);
    feed(none, 0, 8);
    EXPECT_FALSE(none.rawIndexKeys(none.rawIndexKeyStart()).has_value());
    EXPECT_EQ(none.rawIndexKeyStart(), 8);

    // Truncation within reach keeps raw keys 4..6; one too far is refused and changes nothing.
    const auto before = cache.bytes();
    EXPECT_EQ(cacheError([&] { cache.truncate(3); }),
              "Qwen4 sparse attention: truncating to 3 reopens the group at 0, but raw indexer keys are held only "
              "from 4 (rollback window 3)");
    EXPECT_EQ(cacheError([&] { cache.truncate(0); }),
              "Qwen4 sparse attention: truncating to 0 reopens the group at 0, but raw indexer keys are held only "
              "from 4 (rollback window 3)");
    EXPECT_EQ(cacheError([&] { cache.truncate(11); }),
              "Qwen4 sparse attention: cannot truncate a cache of 10 positions to 11");
    EXPECT_EQ(cache.length(), 10);
    EXPECT_EQ(cache.bytes(), before);
    // Position 7 closed group 1, so dropping it removes that group's key, and the raw keys of 4 to
    // 6 must remain for the group to be completed again.
    cache.truncate(7);
    EXPECT_EQ(cache.groupCount(), 1);
    EXPECT_EQ(valuesOf(*cache.rawIndexKeys(4)), (std::vector<double>{4, -4, 5, -5, 6, -6}));

    // An empty cache may be truncated to its own length, unlike the filled one above, which
    // refuses 0.
    Qwen4SparseAttentionCache empty(smallGeometry(), 3, 8);
    empty.truncate(0);
    EXPECT_EQ(empty.length(), 0);
}

TEST(Qwen4SparseAttentionCache, RollbackThenReappendEqualsAFreshCache) {
    Qwen4SparseAttentionCache rolled(smallGeometry(), 5, 8);
    feed(rolled, 0, 11);
    feed(rolled, 11, 3);
    // Length 10 reopens group 2, which had closed at position 11, so raw keys 8 and 9 must still
    // be held. Window 5 at length 14 reaches back to 9, inside the group that starts at 8. The
    // next feed supplies the key of group 2 again, because 10 / 4 = 2.
    rolled.truncate(10);
    feed(rolled, 10, 7);
    Qwen4SparseAttentionCache fresh(smallGeometry(), 5, 8);
    feed(fresh, 0, 17);
    EXPECT_EQ(rolled.length(), fresh.length());
    EXPECT_EQ(valuesOf(*rolled.allKeys()), valuesOf(*fresh.allKeys()));
    EXPECT_EQ(valuesOf(*rolled.allValues()), valuesOf(*fresh.allValues()));
    EXPECT_EQ(valuesOf(*rolled.allGroupKeys()), valuesOf(*fresh.allGroupKeys()));
    EXPECT_EQ(rolled.rawIndexKeyStart(), fresh.rawIndexKeyStart());
    EXPECT_EQ(valuesOf(*rolled.rawIndexKeys(rolled.rawIndexKeyStart())),
              valuesOf(*fresh.rawIndexKeys(fresh.rawIndexKeyStart())));
    // Equal byte totals show that the rollback leaves no extra storage behind.
    EXPECT_EQ(rolled.bytes(), fresh.bytes());
}

TEST(Qwen4SparseAttentionCache, CreationRefusals) {
    const auto g = Qwen4SparseAttentionGeometry::reference(Qwen4SparseAttentionNormConvention::folded,
                                                           Qwen4SparseAttentionTieRule::lowerGroupIndex);
    // 2047 leaves a remainder of 3 over 4; 0 divides evenly but is not positive. The last two
    // calls omit the block size, so the default must suit the reference ratio.
    EXPECT_EQ(cacheError([&] { Qwen4SparseAttentionCache(g, 0, 2047); }),
              "Qwen4 sparse attention: a block of 2047 positions is not a positive multiple of the compress ratio 4");
    EXPECT_EQ(cacheError([&] { Qwen4SparseAttentionCache(g, 0, 0); }),
              "Qwen4 sparse attention: a block of 0 positions is not a positive multiple of the compress ratio 4");
    EXPECT_EQ(cacheError([&] { Qwen4SparseAttentionCache(g, -1); }),
              "Qwen4 sparse attention: rollback window -1 is negative");
    EXPECT_EQ(cacheError([&] { Qwen4SparseAttentionCache(g, 0); }), "no error");
}

}  // namespace
}  // namespace corvane
