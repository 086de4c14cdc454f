/*
 * Checks kernels::oneTokenAttention, which attends one query row per head to strided key and value
 * rows, against references worked out independently. One test rebuilds the result from array
 * operations and demands equal bits; another evaluates softmax attention in double precision and
 * allows a small tolerance. randomRows makes the buffers the kernel reads in place along with
 * their decoded values, and denseRows packs one head's strided rows for the array operations. Both
 * comparisons reseed their generator for each case, so a failing case repeats alone with the same
 * numbers. The last two tests cover a call with no rows to attend to and calls that must be
 * refused before any output is written.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tensor/core/Half.hpp"
#include "tensor/kernels/OneTokenAttention.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tests/TestSupport.hpp"

namespace tensor {
namespace {

using kernels::AttentionSegment;
using kernels::CacheRows;
using kernels::OneTokenAttentionOptions;
using kernels::OneTokenAttentionShape;

// A cache as stored: raw elements (float32 or 16-bit patterns) and their values as doubles.
struct StoredRows {
    // Selects which buffer is filled: f32 for float32, half for the 16-bit types. The other stays
    // empty, and value runs parallel to the filled one, element for element.
    Dtype dtype = float32;
    std::vector<float> f32;
    std::vector<uint16_t> half;
    std::vector<double> value;

    // The pointer goes into a vector this object owns, so the object must outlive the kernel call
    // and take no further elements before it. The cast gives both arms of the conditional a common
    // type.
    const void* base() const { return dtype == float32 ? static_cast<const void*>(f32.data()) : half.data(); }
};

// value receives the number decoded from the stored bits, not the number drawn. A 16-bit type
// rounds the draw, and a reference computed from the unrounded draw would differ from what the
// kernel reads. Dtypes other than float32 and bfloat16 are encoded as float16.
StoredRows randomRows(size_t count, Dtype dtype, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    StoredRows rows;
    rows.dtype = dtype;
    for (size_t i = 0; i < count; ++i) {
        const float v = dist(rng);
        if (dtype == float32) {
            rows.f32.push_back(v);
            rows.value.push_back(v);
        } else if (dtype == bfloat16) {
            rows.half.push_back(float_to_bfloat_bits(v));
            rows.value.push_back(bfloat_bits_to_float(rows.half.back()));
        } else {
            rows.half.push_back(float_to_half_bits(v));
            rows.value.push_back(half_bits_to_float(rows.half.back()));
        }
    }
    return rows;
}

// Advances the caller's generator, so the order of these calls and of randomRows decides the data
// of a case.
std::vector<float> randomFloats(size_t count, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    return values;
}

// Rows [0, S) of columns [first, first + width) of key-value head `head` as a dense array of the
// stored dtype.
array denseRows(const StoredRows& rows, int64_t S, int64_t rowStride, int64_t headStride, int64_t head, int64_t first,
                int64_t width) {
    std::vector<float> f32;
    std::vector<uint16_t> half;
    for (int64_t s = 0; s < S; ++s) {
        for (int64_t c = 0; c < width; ++c) {
            // Strides count elements, not bytes. In the "grouped float32 heads" case rows are 67
            // apart and heads 32 apart, so row 2 of head 1 starts at 2 * 67 + 32 = 166.
            const auto at = static_cast<size_t>(s * rowStride + head * headStride + first + c);
            if (rows.dtype == float32) {
                f32.push_back(rows.f32[at]);
            } else {
                half.push_back(rows.half[at]);
            }
        }
    }
    const Shape shape{static_cast<int32_t>(S), static_cast<int32_t>(width)};
    if (rows.dtype == float32) return array(f32.data(), shape, float32);
    // The patterns enter as uint16 and view reinterprets them, which keeps their bits. A
    // conversion would take each pattern for an integer and turn it into a different number.
    const array bits(half.data(), shape, uint16);
    return view(bits, rows.dtype);
}

// Each case: heads against keys [S, KV, width of each part] and values, stored in one buffer per
// role with the strides the families' caches have.
struct GraphCase {
    const char* name;
    int64_t heads;
    int64_t keyValueHeads;
    // One entry per key part. The scores of the parts are added before the softmax, and a query
    // row holds the parts side by side in this order.
    std::vector<int64_t> keyWidths;
    // Equals keyWidths[0] in the cases that take the first key part as values; a larger width
    // would read on into the columns of the next part.
    int64_t valueWidth;
    int64_t rows;
    Dtype dtype;
    bool valuesAreFirstKeyPart;  // the latent both keys and values (absorbed latent attention)
};

// The graph the unit stands in for, a key-value head's group of query heads at a time:
// softmax(precise)((q_0 . K_0^T + q_1 . K_1^T) * scale) . V.
TEST(OneTokenAttention, EqualsTheGraphBitForBit) {
    const std::vector<GraphCase> cases{
        {"latent and rope parts shared by every head", 8, 1, {64, 16}, 64, 37, float32, true},
        {"grouped float32 heads", 8, 2, {32}, 32, 50, float32, false},
        {"grouped bfloat16 heads", 8, 2, {32}, 24, 50, bfloat16, false},
        {"one cached row", 4, 1, {16, 8}, 16, 1, float32, true},
        {"rows and outputs in blocks", 2, 1, {512}, 520, 600, float32, false},
        {"one key-value head per query head", 4, 4, {24}, 20, 33, float32, false},
        {"one key-value head per query head in blocks", 2, 2, {512}, 520, 600, float32, false},
        {"bfloat16 latent and rope parts", 4, 1, {48, 8}, 48, 29, bfloat16, true},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        // Total width of a key, and so of a query row: 64 + 16 = 80 in the first case.
        int64_t keyRow = 0;
        for (const int64_t w : c.keyWidths) keyRow += w;
        // Keys: every part side by side in one row per (position, head); values apart unless shared.
        const int64_t keyHeadStride = keyRow;
        // The three extra elements hold random numbers too, so stepping by the packed width
        // instead of the stride would change the scores from the second row on.
        const int64_t keyRowStride = keyRow * c.keyValueHeads + 3;  // padded rows: read in place
        const StoredRows keys = randomRows(static_cast<size_t>(keyRowStride * c.rows), c.dtype, rng);
        const int64_t valueHeadStride = c.valueWidth;
        const int64_t valueRowStride = c.valueWidth * c.keyValueHeads;
        const StoredRows values = randomRows(static_cast<size_t>(valueRowStride * c.rows), c.dtype, rng);
        const std::vector<float> queries = randomFloats(static_cast<size_t>(c.heads * keyRow), rng);
        const float scale = 1.0f / std::sqrt(static_cast<float>(keyRow));

        std::vector<CacheRows> parts;
        int64_t column = 0;
        for (const int64_t w : c.keyWidths) {
            // The base is moved in bytes while the strides stay in elements. The second part of
            // the first case starts 64 * 4 = 256 bytes in; that of the bfloat16 latent case starts
            // 48 * 2 = 96 bytes in.
            parts.push_back(CacheRows{static_cast<const char*>(keys.base()) + column * c.dtype.size, c.dtype,
                                      keyRowStride, keyHeadStride});
            column += w;
        }
        // Shared values keep the padded key strides, because they lie in the key buffer; separate
        // values are packed without padding.
        const CacheRows valueRows = c.valuesAreFirstKeyPart
                                        ? parts.front()
                                        : CacheRows{values.base(), c.dtype, valueRowStride, valueHeadStride};
        // The empty last member selects no particular rows, which means all c.rows of them are
        // attended.
        const AttentionSegment segment{parts, valueRows, c.rows, {}};
        const OneTokenAttentionShape shape{c.heads, c.keyValueHeads, c.keyWidths, c.valueWidth, scale};
        std::vector<float> scratch(static_cast<size_t>(kernels::oneTokenAttentionScratchFloats(shape, c.rows)));
        // Values lie in [-1, 1] and the weights form an average, so -7 can't be a correct output.
        // An element the kernel leaves unwritten therefore fails the comparison.
        std::vector<float> out(static_cast<size_t>(c.heads * c.valueWidth), -7.0f);
        kernels::oneTokenAttention(shape, queries.data(), keyRow, std::span(&segment, 1), {}, scratch, out.data(),
                                   c.valueWidth);

        // The graph: per key-value head, its group of query heads as one matrix.
        const int64_t group = c.heads / c.keyValueHeads;
        for (int64_t kv = 0; kv < c.keyValueHeads; ++kv) {
            // Empty until the first part is done, so a case with one key part uses its product as
            // it is.
            std::optional<array> scores;
            column = 0;
            for (const int64_t w : c.keyWidths) {
                std::vector<float> groupQueries;
                for (int64_t g = 0; g < group; ++g) {
                    // Start of this part within the query row of head kv * group + g. In the first
                    // case, head 2 and the rope part give 2 * 80 + 64 = 224.
                    const float* row = queries.data() + (kv * group + g) * keyRow + column;
                    groupQueries.insert(groupQueries.end(), row, row + w);
                }
                const array q(groupQueries.data(), {static_cast<int32_t>(group), static_cast<int32_t>(w)}, float32);
                const array k = denseRows(keys, c.rows, keyRowStride, keyHeadStride, kv, column, w);
                const array part = matmul(q, transpose(k));
                scores = scores ? add(*scores, part) : part;
                column += w;
            }
            const array v = c.valuesAreFirstKeyPart
                                ? denseRows(keys, c.rows, keyRowStride, keyHeadStride, kv, 0, c.valueWidth)
                                : denseRows(values, c.rows, valueRowStride, valueHeadStride, kv, 0, c.valueWidth);
            // The scale is applied once, to the summed scores. Scaling each part before adding
            // would be equal on paper but could round differently, and the comparison below is on
            // bits.
            const array probs = softmax(multiply(*scores, array(scale, float32)), -1, true);
            array expected = matmul(probs, v);
            // Arrays are computed lazily, so the data pointer may be taken only after eval, and
            // expected has to stay alive while e is read.
            expected.eval();
            const float* e = expected.data<float>();
            for (int64_t g = 0; g < group; ++g) {
                const int64_t h = kv * group + g;
                for (int64_t j = 0; j < c.valueWidth; ++j) {
                    // Comparing bit patterns also tells 0.0 from -0.0. ASSERT leaves the whole
                    // test at the first mismatch, so later cases don't run after a failure.
                    ASSERT_EQ(std::bit_cast<uint32_t>(out[static_cast<size_t>(h * c.valueWidth + j)]),
                              std::bit_cast<uint32_t>(e[g * c.valueWidth + j]))
                        << "head " << h << " output " << j;
                }
            }
        }
    }
}

// Two segments (a window and selected rows of a compressed cache), checked against the definition
// in double precision.
struct OptionCase {
    const char* name;
    Dtype dtype;
    // A sink is one more score per head that takes a share of the softmax but has no value row, so
    // the weights of the real rows add up to less than one.
    bool sinks;
    // Sums the values with unnormalized exponentials and divides the finished output once, instead
    // of dividing each weight first.
    bool divideAfterSum;
    // Rounds each weight to bfloat16 before it multiplies a row; the denominator is still summed
    // from unrounded exponentials.
    bool bfloat16Weights;
    std::vector<int64_t> selected;  // rows of the second segment
    // Rows of the first segment. Zero leaves that segment empty, and attention then rests on the
    // second one alone.
    int64_t windowRows;
};

TEST(OneTokenAttention, SegmentsSinksAndWeightingMatchTheDefinition) {
    const std::vector<OptionCase> cases{
        {"window and every compressed row", float32, false, false, false, {}, 9},
        {"selected compressed rows out of order", float32, false, false, false, {6, 1, 4}, 9},
        {"a sink per head", float32, true, false, false, {}, 9},
        {"divided after the sum with a sink", bfloat16, true, true, false, {0, 5, 2, 7}, 12},
        {"bfloat16 weights", float32, false, true, true, {3, 2}, 20},
        {"float16 rows", float16, false, false, false, {}, 5},
        {"no window rows", bfloat16, true, false, false, {1}, 0},
    };
    // Two query heads share each key-value head, and a stored position takes 3 * 40 = 120
    // elements.
    constexpr int64_t heads = 6, kvHeads = 3, width = 40, compressedRows = 8;
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(5);
        // Keys are values too (one row per position and head), as the shared key-value caches are.
        const StoredRows window = randomRows(static_cast<size_t>(c.windowRows * kvHeads * width), c.dtype, rng);
        const StoredRows compressed = randomRows(static_cast<size_t>(compressedRows * kvHeads * width), c.dtype, rng);
        const std::vector<float> queries = randomFloats(static_cast<size_t>(heads * width), rng);
        std::vector<float> sinks = randomFloats(static_cast<size_t>(heads), rng);
        // Widens the sinks from [-1, 1) to [-4, 4), so their exponentials can range from about
        // 0.018 to 54.6 and their share can differ clearly between heads.
        for (float& s : sinks) s *= 4.0f;
        const float scale = 0.6f;

        const CacheRows windowRows{window.base(), c.dtype, kvHeads * width, width};
        const CacheRows compressedRowsStored{compressed.base(), c.dtype, kvHeads * width, width};
        // The window comes first and the compressed rows second, the order in which the reference
        // lists its rows below. Each segment passes the same stored rows as its single key part
        // and as its values.
        const std::vector<AttentionSegment> segments{
            {std::span(&windowRows, 1), windowRows, c.windowRows, {}},
            {std::span(&compressedRowsStored, 1), compressedRowsStored, compressedRows, c.selected}};
        const std::vector<int64_t> widths{width};
        const OneTokenAttentionShape shape{heads, kvHeads, widths, width, scale};
        OneTokenAttentionOptions options;
        // A null pointer means no sink, which differs from a sink of 0: that would still add
        // exp(0) before normalization.
        options.sinks = c.sinks ? sinks.data() : nullptr;
        options.divideAfterSum = c.divideAfterSum;
        options.bfloat16Weights = c.bfloat16Weights;
        // Scratch is sized by rows attended, not rows stored: selecting {6, 1, 4} beside 9 window
        // rows gives 12 positions, while an empty selection gives 9 + 8 = 17.
        const int64_t positions =
            c.windowRows + (c.selected.empty() ? compressedRows : static_cast<int64_t>(c.selected.size()));
        std::vector<float> scratch(static_cast<size_t>(kernels::oneTokenAttentionScratchFloats(shape, positions)));
        std::vector<float> out(static_cast<size_t>(heads * width));
        kernels::oneTokenAttention(shape, queries.data(), width, segments, options, scratch, out.data(), width);

        for (int64_t h = 0; h < heads; ++h) {
            // Integer division maps heads 0 and 1 to key-value head 0, 2 and 3 to head 1, 4 and 5
            // to head 2.
            const int64_t kv = h / (heads / kvHeads);
            std::vector<const double*> rows;
            for (int64_t s = 0; s < c.windowRows; ++s) rows.push_back(&window.value[(s * kvHeads + kv) * width]);
            for (int64_t i = 0; i < compressedRows; ++i) {
                // i counts places in the selection when there is one. For {6, 1, 4} the first
                // three turns yield rows 6, 1 and 4, and the other five yield -1 and are skipped.
                const int64_t s =
                    c.selected.empty()
                        ? i
                        : (i < static_cast<int64_t>(c.selected.size()) ? c.selected[static_cast<size_t>(i)] : -1);
                if (s >= 0) rows.push_back(&compressed.value[(s * kvHeads + kv) * width]);
            }
            std::vector<double> score;
            for (const double* row : rows) {
                double dot = 0;
                for (int64_t d = 0; d < width; ++d) dot += queries[h * width + d] * row[d];
                score.push_back(dot * scale);
            }
            // Subtracting the largest score keeps the exponentials at or below 1 and cancels
            // between weight and denominator. With rounded weights it no longer cancels exactly,
            // since another offset would round to different bfloat16 values, so this choice is
            // part of the definition being checked.
            double top = -INFINITY;
            for (const double s : score) top = std::max(top, s);
            if (c.sinks) top = std::max(top, static_cast<double>(sinks[h]));
            // The sink enters the denominator only. It also takes part in top above, otherwise a
            // sink larger than the scores would give an exponential above 1.
            double denominator = c.sinks ? std::exp(sinks[h] - top) : 0.0;
            for (double& s : score) {
                s = std::exp(s - top);
                denominator += s;
            }
            double largest = 0;
            std::vector<double> expected(width, 0.0);
            for (size_t j = 0; j < rows.size(); ++j) {
                // Under divideAfterSum the weight is still exp(score - top), and the division
                // follows once the rows are summed. The order matters when weights are rounded,
                // because rounding before or after the division gives different numbers.
                double weight = c.divideAfterSum ? score[j] : score[j] / denominator;
                if (c.bfloat16Weights) weight = bfloat_bits_to_float(float_to_bfloat_bits(static_cast<float>(weight)));
                for (int64_t d = 0; d < width; ++d) expected[d] += weight * rows[j][d];
            }
            for (double& e : expected) {
                if (c.divideAfterSum) e /= denominator;
                largest = std::max(largest, std::fabs(e));
            }
            // The tolerance follows the largest output of the head, not each element, because an
            // element near zero may be the remainder of larger terms that cancelled. A largest
            // value of 0.5 allows an error of 1e-6, and the floor of 1e-3 keeps the tolerance at
            // 2e-9 or more.
            for (int64_t d = 0; d < width; ++d) {
                EXPECT_NEAR(out[static_cast<size_t>(h * width + d)], expected[d], 2e-6 * std::max(largest, 1e-3))
                    << "head " << h << " output " << d;
            }
        }
    }
}

// With no rows a plain softmax would divide zero by zero. The result must be zeros instead, both
// without sinks and with them, where the sink takes the whole weight and contributes no value.
TEST(OneTokenAttention, NoAttendedRowGivesZeros) {
    const std::vector<int64_t> widths{4};
    const OneTokenAttentionShape shape{2, 1, widths, 4, 1.0f};
    const std::vector<float> queries(8, 1.0f);
    const std::vector<float> sinks{0.5f, -0.5f};
    const std::vector<float> rows(4, 1.0f);
    const CacheRows stored{rows.data(), float32, 4, 0};
    const AttentionSegment empty{std::span(&stored, 1), stored, 0, {}};
    for (const float* sink : {static_cast<const float*>(nullptr), sinks.data()}) {
        OneTokenAttentionOptions options;
        options.sinks = sink;
        std::vector<float> scratch(static_cast<size_t>(kernels::oneTokenAttentionScratchFloats(shape, 0)));
        // Starts at -1 so that the zeros expected below have to be written by the kernel.
        std::vector<float> out(8, -1.0f);
        kernels::oneTokenAttention(shape, queries.data(), 4, std::span(&empty, 1), options, scratch, out.data(), 4);
        EXPECT_EQ(out, std::vector<float>(8, 0.0f));
    }
}

// Each entry spoils one aspect of a valid call and expects the exact message for it. The arguments
// have to be checked before the output is touched, which the last line confirms.
TEST(OneTokenAttention, RefusesBrokenCallsAndWritesNothing) {
    const std::vector<float> queries(16, 0.25f);
    const std::vector<float> rows(40, 0.5f);
    const std::vector<int32_t> integers(40, 1);
    const std::vector<int64_t> widths{4};
    // Adds up to 4 like widths, so the query row still fits and only the number of key parts
    // disagrees with the segment.
    const std::vector<int64_t> twoWidths{2, 2};
    // Row 0 is valid and row 5 is one past the last of 5, so checking only the first selected row
    // would miss it.
    const std::vector<int64_t> outside{0, 5};
    const CacheRows stored{rows.data(), float32, 4, 0};
    const CacheRows missing{nullptr, float32, 4, 0};
    const CacheRows wrongType{integers.data(), int32, 4, 0};
    std::vector<float> out(16, -3.0f);
    // All calls write to the same out, so one comparison at the end covers them together.
    const auto call = [&](const OneTokenAttentionShape& shape, const AttentionSegment& segment, size_t scratchFloats) {
        std::vector<float> scratch(scratchFloats);
        kernels::oneTokenAttention(shape, queries.data(), 4, std::span(&segment, 1), {}, scratch, out.data(), 4);
    };
    const OneTokenAttentionShape good{4, 2, widths, 4, 1.0f};
    const AttentionSegment segment{std::span(&stored, 1), stored, 5, {}};
    // Comes to 4 * 19 = 76, the number quoted in the scratch message. It is spelled out here
    // instead of taken from oneTokenAttentionScratchFloats, so a change to the scratch size has to
    // be carried into this line and that message.
    const size_t enough = 4 * (2 * 5 + 2 * 4 + 1);
    testing::expect_argument_errors({
        {[&] {
             call(OneTokenAttentionShape{3, 2, widths, 4, 1.0f}, segment, enough);
         },
         "[oneTokenAttention] heads 3 must be a positive multiple of key-value heads 2"},
        {[&] {
             call(OneTokenAttentionShape{4, 2, twoWidths, 4, 1.0f}, segment, enough);
         },
         "[oneTokenAttention] segment 0 has 1 key parts, not 2"},
        {[&] { call(good, segment, enough - 1); }, "[oneTokenAttention] scratch holds 75 floats; 76 needed"},
        {[&] {
             call(good, AttentionSegment{std::span(&stored, 1), stored, 5, outside}, enough);
         },
         "[oneTokenAttention] segment 0 selects row 5 of 5"},
        {[&] {
             call(good, AttentionSegment{std::span(&stored, 1), missing, 5, {}}, enough);
         },
         "[oneTokenAttention] segment 0 values has rows but no data"},
        {[&] {
             call(good, AttentionSegment{std::span(&wrongType, 1), stored, 5, {}}, enough);
         },
         "[oneTokenAttention] segment 0 key part 0 must be float32, bfloat16 or float16"},
    });
    EXPECT_EQ(out, std::vector<float>(16, -3.0f));
}

}  // namespace
}  // namespace tensor
