/*
 * Computes attention for one query vector per head over cached key and value rows held in a list
 * of segments. oneTokenAttention checks its arguments, carves the caller's scratch into per-head
 * slices and runs attendGroup for the key-value heads, inline or on the pool. attendGroup fills a
 * row of scores per head, turns it in place into softmax weights, then sums the value rows under
 * them. Both passes walk the segments in the same order, since a running offset is what ties a
 * segment to its weights. Tasks share the scratch but write separate head ranges, so they need no
 * lock.
 */
#include "tensor/kernels/OneTokenAttention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tensor/kernels/FastFloat.hpp"
#include "tensor/kernels/Matmul.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace tensor::kernels {
namespace {

// Work (multiply-adds) below which the heads run on the calling thread.
constexpr int64_t kAttentionInlineWork = int64_t{1} << 15;

[[noreturn]] void refuseAttention(const std::string& rule) {
    throw std::invalid_argument("[oneTokenAttention] " + rule);
}

// The builtin returns true when the exact product does not fit in int64_t, so a wrapped size is
// refused before it can be compared with the scratch length.
int64_t checkedProduct(int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) refuseAttention("scratch size overflows");
    return product;
}

int64_t checkedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) refuseAttention("scratch size overflows");
    return sum;
}

// An empty selection means every row of the segment, not none; a segment that contributes nothing
// has rows == 0. Selected rows count as often as they are listed, so {2, 2, 5} gives 3.
int64_t attendedRows(const AttentionSegment& segment) {
    return segment.selected.empty() ? segment.rows : static_cast<int64_t>(segment.selected.size());
}

// Floats one head's scratch holds: its scores, one key part's dots, a segment's weighted sum, a
// widened value row and the softmax's denominator.
int64_t headScratchFloats(const OneTokenAttentionShape& shape, int64_t positions) {
    // Two position-sized slices, two value-sized slices and one denominator. With 10 positions and
    // value width 64 that is 2 * 10 + 2 * 64 + 1 = 149 floats per head. The pointer layout in
    // oneTokenAttention must add up to the same total.
    return checkedSum(checkedSum(checkedProduct(2, positions), checkedProduct(2, shape.valueWidth)), 1);
}

bool readableDtype(Dtype dtype) { return dtype == float32 || dtype == bfloat16 || dtype == float16; }

// A null base is accepted while the segment has no rows, because attendGroup skips such segments
// before forming an address. A zero stride is accepted too.
void checkRows(const CacheRows& rows, const AttentionSegment& segment, const std::string& what) {
    if (!readableDtype(rows.dtype)) refuseAttention(what + " must be float32, bfloat16 or float16");
    if (segment.rows > 0 && rows.base == nullptr) refuseAttention(what + " has rows but no data");
    if (rows.rowStride < 0 || rows.headStride < 0) refuseAttention(what + " has a negative stride");
}

void checkAttention(const OneTokenAttentionShape& shape, const float* queries,
                    std::span<const AttentionSegment> segments, std::span<float> scratch, const float* out) {
    // The positivity tests come first so that the remainder is not evaluated with a zero divisor.
    // Divisibility lets attendGroup give each key-value head the same number of query heads.
    if (shape.heads <= 0 || shape.keyValueHeads <= 0 || shape.heads % shape.keyValueHeads != 0)
        refuseAttention("heads " + std::to_string(shape.heads) + " must be a positive multiple of key-value heads " +
                        std::to_string(shape.keyValueHeads));
    if (shape.keyWidths.empty()) refuseAttention("keys need at least one part");
    for (const int64_t width : shape.keyWidths) {
        if (width <= 0) refuseAttention("key part width " + std::to_string(width) + " is not positive");
    }
    if (shape.valueWidth < 0) refuseAttention("value width " + std::to_string(shape.valueWidth) + " is negative");
    // A null output is allowed at value width 0, where attendGroup returns before it forms an
    // output pointer.
    if (queries == nullptr || (out == nullptr && shape.valueWidth > 0)) refuseAttention("queries or output missing");
    int64_t positions = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
        const AttentionSegment& segment = segments[s];
        const std::string name = "segment " + std::to_string(s);
        // This has to precede the loop over parts in attendGroup, which indexes keyWidths by the
        // segment's own part number.
        if (segment.keyParts.size() != shape.keyWidths.size())
            refuseAttention(name + " has " + std::to_string(segment.keyParts.size()) + " key parts, not " +
                            std::to_string(shape.keyWidths.size()));
        if (segment.rows < 0) refuseAttention(name + " has a negative row count");
        for (size_t p = 0; p < segment.keyParts.size(); ++p) {
            checkRows(segment.keyParts[p], segment, name + " key part " + std::to_string(p));
        }
        checkRows(segment.values, segment, name + " values");
        for (const int64_t row : segment.selected) {
            if (row < 0 || row >= segment.rows)
                refuseAttention(name + " selects row " + std::to_string(row) + " of " + std::to_string(segment.rows));
        }
        // Summing with an overflow check here is what lets oneTokenAttention repeat the same sum
        // with plain additions.
        positions = checkedSum(positions, attendedRows(segment));
    }
    // Besides giving the required length, this call proves that heads times the per-head total
    // fits in int64_t, so the smaller products used later as scratch offsets fit as well.
    const int64_t needed = oneTokenAttentionScratchFloats(shape, positions);
    if (static_cast<int64_t>(scratch.size()) < needed)
        refuseAttention("scratch holds " + std::to_string(scratch.size()) + " floats; " + std::to_string(needed) +
                        " needed");
}

// Strides count elements and are scaled to bytes last. With rowStride 64 and headStride 1024, row
// 3 of head 2 is element 3 * 64 + 2 * 1024 = 2240, which is byte 4480 for a two-byte dtype.
const char* rowAt(const CacheRows& rows, int64_t head, int64_t row) {
    return static_cast<const char*>(rows.base) +
           (row * rows.rowStride + head * rows.headStride) * static_cast<int64_t>(rows.dtype.size);
}

// A matrix product needs rows at one constant stride, which a selection does not guarantee, and
// matmulFloat32 takes float32 operands only. Other rows go through dotRows or weighRows. Keys and
// values are tested separately, so one segment may use both routes.
bool productRows(const CacheRows& rows, const AttentionSegment& segment) {
    return segment.selected.empty() && rows.dtype == float32;
}

// out[j] = q . key row j of one segment's part, for its attended rows (rows not read by a product).
void dotRows(const CacheRows& rows, const AttentionSegment& segment, int64_t head, int64_t width, const float* q,
             float* out) {
    const auto n = static_cast<size_t>(width);
    const int64_t count = attendedRows(segment);
    for (int64_t j = 0; j < count; ++j) {
        // The output stays packed by j even when the source rows are scattered: selection {7, 2}
        // puts row 7's dot in out[0] and row 2's in out[1]. weighRows uses the same mapping, which
        // keeps weights and values paired.
        const int64_t row = segment.selected.empty() ? j : segment.selected[static_cast<size_t>(j)];
        const char* data = rowAt(rows, head, row);
        if (rows.dtype == float32) {
            out[j] = fast::dot(q, reinterpret_cast<const float*>(data), n);
        } else if (rows.dtype == bfloat16) {
            out[j] = fast::dot_bf16(q, reinterpret_cast<const uint16_t*>(data), n);
        } else {
            out[j] = fast::dot_f16(q, reinterpret_cast<const uint16_t*>(data), n);
        }
    }
}

// out[c] = sum over the segment's attended rows j of weights[j] * value row j [c] (rows not read
// by a product).
void weighRows(const CacheRows& rows, const AttentionSegment& segment, int64_t head, int64_t width,
               const float* weights, float* widened, float* out) {
    const auto n = static_cast<size_t>(width);
    // The axpy calls below add to out, which still holds the previous segment's sum in this reused
    // slice, so it must be cleared first.
    std::fill(out, out + width, 0.0f);
    const int64_t count = attendedRows(segment);
    for (int64_t j = 0; j < count; ++j) {
        const int64_t row = segment.selected.empty() ? j : segment.selected[static_cast<size_t>(j)];
        const char* data = rowAt(rows, head, row);
        if (rows.dtype == float32) {
            fast::axpy(weights[j], reinterpret_cast<const float*>(data), out, n);
        } else if (rows.dtype == bfloat16) {
            fast::axpy_bf16(weights[j], reinterpret_cast<const uint16_t*>(data), out, n);
        } else {
            // FastFloat has no float16 axpy, so the row is widened into this head's own slice
            // first; heads running at the same time therefore do not overwrite each other's row.
            fast::f16_to_f32(reinterpret_cast<const uint16_t*>(data), widened, n);
            fast::axpy(weights[j], widened, out, n);
        }
    }
}

// Arguments and scratch pointers of one call, built once and read by all groups. The references
// and spans do not own anything, so the struct must not outlive oneTokenAttention.
struct AttentionCall {
    const OneTokenAttentionShape& shape;
    const float* queries;
    // Counted in floats: head h's query starts at queries + h * queryStride, with its key parts
    // laid end to end.
    int64_t queryStride;
    std::span<const AttentionSegment> segments;
    const OneTokenAttentionOptions& options;
    int64_t positions;
    float* scores;        // [heads, positions]
    float* partial;       // [heads, positions]: one key part's dots of one segment
    float* segmentSum;    // [heads, valueWidth]: one segment's weighted sum
    float* widened;       // [heads, valueWidth]: a float16 value row
    float* denominators;  // [heads]
    float* out;
    int64_t outStride;
};

// The softmax kernel's loop over one head's scores: the maximum (NaN when a score is NaN),
// exp(score - max) summed front to back, a sink's term last. Returns the denominator.
float softmaxRow(float* scores, int64_t positions, const float* sink, bool divide) {
    float maxValue = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < positions; ++j) {
        // std::max(maxValue, NaN) would return maxValue and hide the NaN, hence the explicit test.
        // Once the maximum is NaN, every exponential and the sum become NaN too.
        if (std::isnan(scores[j])) {
            maxValue = scores[j];
            break;
        }
        maxValue = std::max(maxValue, scores[j]);
    }
    if (sink != nullptr && !std::isnan(maxValue)) maxValue = std::max(maxValue, *sink);
    float sum = 0;
    for (int64_t j = 0; j < positions; ++j) {
        // Subtracting the maximum keeps finite scores from overflowing exp. Scores {1000, 999}
        // become exp(0) = 1 and exp(-1) = 0.368, the sum is 1.368, and the divided weights are
        // about 0.731 and 0.269.
        scores[j] = std::exp(scores[j] - maxValue);
        sum += scores[j];
    }
    // The sink enlarges the denominator but has no value row, so the weights add up to less than
    // one: a single score 0 with sink 0 gives 1 / 2 = 0.5.
    if (sink != nullptr) sum += std::exp(*sink - maxValue);
    if (divide) {
        for (int64_t j = 0; j < positions; ++j) scores[j] = scores[j] / sum;
    }
    return sum;
}

// The query heads of key-value head `kvHead`: each of their products over float32 rows is one
// matrix product of the group's rows, as matmul computes the grouped graph.
void attendGroup(const AttentionCall& call, int64_t kvHead) {
    const OneTokenAttentionShape& shape = call.shape;
    const int64_t group = shape.heads / shape.keyValueHeads;
    // With 8 heads and 2 key-value heads the group size is 4, and kvHead 1 serves query heads 4 to
    // 7.
    const int64_t first = kvHead * group;
    const int64_t P = call.positions;
    const int64_t V = shape.valueWidth;

    // Scores: the key parts' dot products summed in part order, then scaled.
    int64_t at = 0;
    // `at` is where this segment's columns begin in a score row: segments attending 5 and 3 rows
    // start at 0 and 5. Skipping an empty segment leaves it unchanged.
    for (const AttentionSegment& segment : call.segments) {
        const int64_t count = attendedRows(segment);
        if (count == 0) continue;
        int64_t column = 0;
        for (size_t p = 0; p < segment.keyParts.size(); ++p) {
            const CacheRows& rows = segment.keyParts[p];
            const int64_t width = shape.keyWidths[p];
            // The block is packed with count floats per row, not P. Since count is at most P,
            // group * count floats stay within this group's part of `partial`.
            float* dots = call.partial + first * P;  // [group, count]
            if (productRows(rows, segment)) {
                // Strides (1, rowStride) present the stored key rows as columns, so the product is
                // [group, width] by [width, count] without copying the keys. `column` moves the
                // queries to the current part: with widths {48, 16}, part 1 starts at float 48.
                matmulFloat32(call.queries + first * call.queryStride + column, group, width, call.queryStride, 1,
                              reinterpret_cast<const float*>(rowAt(rows, kvHead, 0)), count, 1, rows.rowStride, dots);
            } else {
                for (int64_t g = 0; g < group; ++g) {
                    dotRows(rows, segment, kvHead, width, call.queries + (first + g) * call.queryStride + column,
                            dots + g * count);
                }
            }
            for (int64_t g = 0; g < group; ++g) {
                float* target = call.scores + (first + g) * P + at;
                const float* source = dots + g * count;
                // The first part overwrites, because the scratch arrives with unknown contents;
                // later parts add to it.
                if (p == 0) {
                    std::copy(source, source + count, target);
                } else {
                    for (int64_t j = 0; j < count; ++j) target[j] = target[j] + source[j];
                }
            }
            column += width;
        }
        at += count;
    }
    if (V == 0) return;
    // With no attended rows the segment loop below would not write the output at all, so zeros are
    // stored here, even when a sink is given.
    if (P == 0) {
        for (int64_t g = 0; g < group; ++g) {
            float* out = call.out + (first + g) * call.outStride;
            std::fill(out, out + V, 0.0f);
        }
        return;
    }
    for (int64_t g = 0; g < group; ++g) {
        const int64_t head = first + g;
        float* row = call.scores + head * P;
        // Scaling happens once, after the parts are summed and before the sink is compared, so
        // sinks must already be on the scaled range.
        for (int64_t j = 0; j < P; ++j) row[j] = row[j] * shape.scale;
        const float* sink = call.options.sinks != nullptr ? call.options.sinks + head : nullptr;
        call.denominators[head] = softmaxRow(row, P, sink, !call.options.divideAfterSum);
        if (call.options.bfloat16Weights) {
            // The key dots in `partial` are finished with by now, so this head's P floats double
            // as room for P 16-bit values. The denominator was taken before this rounding and
            // stays the sum of the unrounded exponentials.
            auto* rounded = reinterpret_cast<uint16_t*>(call.partial + head * P);
            fast::f32_to_bf16(row, rounded, static_cast<size_t>(P));
            fast::bf16_to_f32(rounded, row, static_cast<size_t>(P));
        }
    }

    // The weighted sum, segment by segment, each segment's sum added to the ones before.
    at = 0;
    bool firstSegment = true;
    for (const AttentionSegment& segment : call.segments) {
        const int64_t count = attendedRows(segment);
        if (count == 0) continue;
        float* sums = call.segmentSum + first * V;  // [group, V]
        if (productRows(segment.values, segment)) {
            // The weights are a [group, count] window into score rows P apart, starting at column
            // `at`; multiplied by the [count, V] value rows they give one sum per query head.
            matmulFloat32(call.scores + first * P + at, group, count, P, 1,
                          reinterpret_cast<const float*>(rowAt(segment.values, kvHead, 0)), V, segment.values.rowStride,
                          1, sums);
        } else {
            for (int64_t g = 0; g < group; ++g) {
                weighRows(segment.values, segment, kvHead, V, call.scores + (first + g) * P + at,
                          call.widened + (first + g) * V, sums + g * V);
            }
        }
        for (int64_t g = 0; g < group; ++g) {
            float* out = call.out + (first + g) * call.outStride;
            // Copying the first non-empty segment's sum means the caller's output buffer need not
            // be cleared beforehand.
            if (firstSegment) {
                std::copy(sums + g * V, sums + (g + 1) * V, out);
            } else {
                fast::add(out, sums + g * V, out, static_cast<size_t>(V));
            }
        }
        firstSegment = false;
        at += count;
    }
    // In this mode softmaxRow left the exponentials undivided, so the division falls on the
    // finished sum. It has to wait for the last segment, as the denominator covers the positions
    // of all of them.
    if (call.options.divideAfterSum) {
        for (int64_t g = 0; g < group; ++g) {
            float* out = call.out + (first + g) * call.outStride;
            const float denominator = call.denominators[first + g];
            for (int64_t c = 0; c < V; ++c) out[c] = out[c] / denominator;
        }
    }
}
}  // namespace

// Callers size their scratch with this, passing the attended rows totalled over all segments; the
// argument check uses the same function. For 2 heads, 3 positions and value width 4 it gives 2 *
// (6 + 8 + 1) = 30.
int64_t oneTokenAttentionScratchFloats(const OneTokenAttentionShape& shape, int64_t positions) {
    if (shape.heads < 0 || positions < 0 || shape.valueWidth < 0) refuseAttention("negative scratch dimensions");
    return checkedProduct(shape.heads, headScratchFloats(shape, positions));
}

void oneTokenAttention(const OneTokenAttentionShape& shape, const float* queries, int64_t queryStride,
                       std::span<const AttentionSegment> segments, const OneTokenAttentionOptions& options,
                       std::span<float> scratch, float* out, int64_t outStride) {
    checkAttention(shape, queries, segments, scratch, out);
    int64_t positions = 0;
    for (const AttentionSegment& segment : segments) positions += attendedRows(segment);
    int64_t queryWidth = 0;
    for (const int64_t width : shape.keyWidths) queryWidth += width;
    float* base = scratch.data();
    const int64_t scoreFloats = shape.heads * positions;
    const int64_t valueFloats = shape.heads * shape.valueWidth;
    // The slices lie back to back. With 2 heads, 3 positions and value width 4, scores start at 0,
    // partial at 6, segmentSum at 12, widened at 20 and denominators at 28, ending at 30.
    const AttentionCall call{shape,
                             queries,
                             queryStride,
                             segments,
                             options,
                             positions,
                             base,
                             base + scoreFloats,
                             base + 2 * scoreFloats,
                             base + 2 * scoreFloats + valueFloats,
                             base + 2 * scoreFloats + 2 * valueFloats,
                             out,
                             outStride};
    const int64_t work = checkedProduct(checkedProduct(shape.heads, positions), queryWidth + shape.valueWidth);
    const auto groups = static_cast<size_t>(shape.keyValueHeads);
    // 8 heads, 32 positions and 64 + 64 widths make exactly 32768 multiply-adds, which already
    // goes to the pool. A single group has nothing to share out here, though matmulFloat32 may
    // still split a large product itself.
    if (work < kAttentionInlineWork || groups == 1) {
        for (int64_t kvHead = 0; kvHead < shape.keyValueHeads; ++kvHead) attendGroup(call, kvHead);
        return;
    }
    parallel_for(groups, 1, [&call](size_t begin, size_t end) {
        for (size_t kvHead = begin; kvHead < end; ++kvHead) attendGroup(call, static_cast<int64_t>(kvHead));
    });
}

}  // namespace tensor::kernels
