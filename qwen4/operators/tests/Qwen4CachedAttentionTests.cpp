// The cached attention against the graph over float32 copies of the rows: the same bytes for
// float32 and bfloat16 rows, in one block or several, attending to every row or to a selection;
// and its refusals.
#include <cstring>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4CachedAttention.hpp"
#include "qwen4/operators/Qwen4SparseAttentionPasses.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using namespace qwen4opstest;
using tensor::array;

// Four query heads over two key-value heads of 16, groups of 4.
Qwen4SparseAttentionGeometry cachedGeometry() {
    return Qwen4SparseAttentionGeometry(64, 4, 2, 16, 8, 10000, 2, 16, 8, 4, 1e-6f,
                                        Qwen4SparseAttentionNormConvention::offsetOne,
                                        Qwen4SparseAttentionTieRule::lowerGroupIndex);
}

// The ratio of positions to blockPositions sets the layout: 29 rows in blocks of 8 fill three
// blocks and leave five rows, while 21 or 29 rows in a block of 64 stay in one.
struct CachedCase {
    const char* name;
    tensor::Dtype dtype;
    std::int64_t blockPositions;
    std::int64_t positions;
    std::vector<std::int64_t> selected;  // empty: every row
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const CachedCase& c, std::ostream* out) { *out << c.name; }

class Qwen4CachedAttention : public ::testing::TestWithParam<CachedCase> {};

// Computes the attention a second time from float32 rows read out of the same cache, then compares
// bytes. A tolerance would hide a difference in rounding or in summation order between the two
// ways.
TEST_P(Qwen4CachedAttention, GivesTheGraphsBytes) {
    using namespace tensor;
    const CachedCase& c = GetParam();
    const Qwen4SparseAttentionGeometry g = cachedGeometry();
    const int n = static_cast<int>(c.positions), KV = 2, D = 16, H = 4;
    Qwen4SparseAttentionCache cache(g, 0, c.blockPositions);
    // Appended a few rows at a time, so the cache holds whole blocks and a tail.
    const array keys = arrayOf(seededValues(static_cast<size_t>(n * KV * D), 11), {n, KV, D}, c.dtype);
    const array values = arrayOf(seededValues(static_cast<size_t>(n * KV * D), 12), {n, KV, D}, c.dtype);
    const array raw = arrayOf(seededValues(static_cast<size_t>(n * 16), 13), {n, 16}, c.dtype);
    for (int from = 0; from < n; from += 3) {
        // 29 rows arrive as nine appends of three and one of two. With blocks of 8, the third
        // append holds rows 6 to 8 and so crosses a block boundary.
        const int to = std::min(n, from + 3);
        const auto rows = [&](const array& a) {
            Shape start(static_cast<size_t>(a.ndim()), 0), stop = a.shape();
            start[0] = from;
            stop[0] = to;
            return slice(a, start, stop);
        };
        cache.append(rows(keys), rows(values), std::nullopt, rows(raw));
    }
    // Queries are grouped by the key-value head they share, [2, 2, 16], so the matrix product
    // pairs them with keys by head. They stay float32 even when the cached rows are bfloat16.
    const array queries = arrayOf(seededValues(static_cast<size_t>(H * D), 14), {KV, H / KV, D});

    std::optional<std::vector<std::int64_t>> positions;
    if (!c.selected.empty()) positions = c.selected;
    const array actual = Qwen4SparseAttention::attendCached(queries, cache, positions, g);

    // The selection must reach both sides alike: gather picks the listed rows, segments covers all
    // n, and either list is joined into one float32 array [n, 2, 16].
    const array K = positions ? Qwen4SparseAttention::concatenatedFloat32(cache.keyRows().gather(*positions))
                              : Qwen4SparseAttention::concatenatedFloat32(cache.keyRows().segments(0, n));
    const array V = positions ? Qwen4SparseAttention::concatenatedFloat32(cache.valueRows().gather(*positions))
                              : Qwen4SparseAttention::concatenatedFloat32(cache.valueRows().segments(0, n));
    // Keys become [2, 16, n], which gives scores [2, 2, n]. The softmax runs over the cached rows,
    // and values as [2, n, 16] bring the result back to [2, 2, 16], flattened to [1, 64].
    const array s = multiply(matmul(queries, transpose(K, {1, 2, 0})), array(g.attentionScale(), float32));
    const array expected = contiguous(reshape(matmul(softmax(s, -1, true), transpose(V, {1, 0, 2})), {1, H * D}));
    eval({expected, actual});
    // Must stop the test on a mismatch, because memcmp below reads expected.nbytes() bytes from
    // both arrays.
    ASSERT_EQ(actual.shape(), expected.shape());
    EXPECT_EQ(std::memcmp(actual.data<float>(), expected.data<float>(), expected.nbytes()), 0) << c.name;
}

// The selections follow the shape of a sparse query at position 28 with groups of 4: two complete
// groups, then the open group, which holds only 28. In blocks of 8 the rows 0 to 3, 12 to 15 and
// 28 lie in the first, second and fourth block.
INSTANTIATE_TEST_SUITE_P(
    Rows, Qwen4CachedAttention,
    ::testing::Values(
        CachedCase{"float32OneBlock", tensor::float32, 64, 21, {}},
        CachedCase{"float32ThreeBlocksAndATail", tensor::float32, 8, 29, {}},
        CachedCase{"bfloat16OneBlock", tensor::bfloat16, 64, 21, {}},
        CachedCase{"bfloat16SelectedAcrossBlocks", tensor::bfloat16, 8, 29, {0, 1, 2, 3, 12, 13, 14, 15, 28}},
        CachedCase{"float32SelectedInOneBlock", tensor::float32, 64, 29, {4, 5, 6, 7, 24, 25, 26, 27, 28}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4CachedAttentionRefusals, NamesTheQueriesOrPositionItCannotTake) {
    const Qwen4SparseAttentionGeometry g = cachedGeometry();
    Qwen4SparseAttentionCache cache(g, 0, 8);
    // Two rows are cached, so 0 and 1 are the only positions that can be attended to.
    cache.append(arrayOf(seededValues(64, 1), {2, 2, 16}), arrayOf(seededValues(64, 2), {2, 2, 16}), std::nullopt,
                 arrayOf(seededValues(32, 3), {2, 16}));
    const array queries = arrayOf(seededValues(64, 4), {2, 2, 16});
    // The same 64 query values without the key-value head axis: the shape alone causes the
    // refusal.
    EXPECT_THROW(Qwen4SparseAttention::attendCached(arrayOf(seededValues(64, 4), {4, 16}), cache, std::nullopt, g),
                 Qwen4SparseAttentionError);
    // Position 2 is one past the last cached row. The call after it differs only in that position
    // and must pass, which ties the refusal to the range.
    EXPECT_THROW(Qwen4SparseAttention::attendCached(queries, cache, std::vector<std::int64_t>{0, 2}, g),
                 Qwen4SparseAttentionError);
    EXPECT_NO_THROW(Qwen4SparseAttention::attendCached(queries, cache, std::vector<std::int64_t>{0, 1}, g));
}

}  // namespace
}  // namespace corvane
