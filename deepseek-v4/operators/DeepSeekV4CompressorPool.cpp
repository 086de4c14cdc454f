/*
 * Pools fixed-size windows of token rows into single rows, weighting each column by a softmax over
 * the window's biased scores. Prefill handles all complete windows of a prompt in one graph and
 * stores the leftover rows in a State. Decode writes one row into that State and pools when the
 * window fills. The State holds no position, so the caller must pass consecutive positions: the
 * slot is worked out from the position alone. Stored scores already include the bias, and both
 * paths must keep to that.
 */
#include "deepseek-v4/operators/DeepSeekV4CompressorPool.hpp"

#include <limits>
#include <string>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-arithmetic/SoftmaxPooling.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressorPool {

namespace {

using tensor::array;

// Compression errors all leave through here, so callers can tell them from indexing or
// architecture errors.
[[noreturn]] void refuse(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Compression{std::move(message)});
}

// A score of minus infinity gets zero softmax weight, so these rows mark empty slots whose values
// cannot reach the pooled result.
array negativeInfinity(const tensor::Shape& shape) {
    return tensor::full(shape, array(-std::numeric_limits<float>::infinity(), tensor::float32), tensor::float32);
}

// Rows [first, end) and columns [firstColumn, endColumn) of a 2-D array.
array block(const array& a, std::int64_t first, std::int64_t end, std::int64_t firstColumn, std::int64_t endColumn) {
    return tensor::slice(a, {static_cast<int32_t>(first), static_cast<int32_t>(firstColumn)},
                         {static_cast<int32_t>(end), static_cast<int32_t>(endColumn)});
}

}  // namespace

// Overlap doubles both sides: ratio 4 with head dimension 512 needs [8, 1024], two windows of rows
// by two halves of columns. Without overlap it is [4, 512].
bool State::holds(std::int64_t r, bool o, std::int64_t h) const {
    const std::int64_t m = o ? 2 : 1;
    return ratio == r && overlap == o && headDimension == h && deepseekV4::hasShape(values, {m * r, m * h}) &&
           scores.shape() == values.shape();
}

// Runs the checks in an order that keeps later ones valid: the ratio before anything is sized by
// it, and the rank before any shape is read. Under overlap a width of 1024 yields a head dimension
// of 512; otherwise the two are equal.
Geometry geometry(const array& values, const array& scores, const array& positionalBias, std::int64_t ratio,
                  bool overlap) {
    if (ratio < 1) refuse("compression ratio must be positive");
    if (overlap && ratio != 4) refuse("overlapping compression is defined only for ratio 4");
    if (values.ndim() != 2 || values.shape(0) < 1 || scores.shape() != values.shape())
        refuse("values and scores must be matching nonempty [sequence, projectedDimension] arrays");
    const std::int64_t width = values.shape(1);
    if (overlap && width % 2 != 0) refuse("overlap projection width must contain two equal halves");
    const std::int64_t h = width / (overlap ? 2 : 1);
    if (h <= 0 || positionalBias.ndim() != 2 || positionalBias.shape(0) != ratio || positionalBias.shape(1) != width)
        refuse("positional bias must be [" + std::to_string(ratio) + ", " + std::to_string(width) + "]");
    return Geometry{h, width};
}

PrefillResult prefill(const array& values, const array& scores, const array& positionalBias, std::int64_t ratio,
                      bool overlap) {
    using namespace tensor;
    const Geometry g = geometry(values, scores, positionalBias, ratio, overlap);
    const std::int64_t sequence = values.shape(0);
    const std::int64_t width = g.projectedWidth;
    const std::int64_t h = g.headDimension;
    // Ten rows at ratio 4 give m = 2 whole windows, n = 8 rows inside them and r = 2 left over for
    // the state.
    const std::int64_t m = sequence / ratio;
    const std::int64_t n = m * ratio;
    const std::int64_t r = sequence % ratio;
    const int32_t P = static_cast<int32_t>(width);
    const int32_t R = static_cast<int32_t>(ratio);
    const array bias = astype(positionalBias, float32);

    array compressed = zeros({0, static_cast<int32_t>(h)}, float32);
    if (m > 0) {
        const int32_t M = static_cast<int32_t>(m);
        // All windows as one [m, ratio, P] graph: the softmax runs down each window's columns.
        const array W = reshape(astype(block(values, 0, n, 0, width), float32), {M, R, P});
        // The bias has one row per slot, so its leading axis of 1 repeats it across all windows.
        const array B =
            add(reshape(astype(block(scores, 0, n, 0, width), float32), {M, R, P}), reshape(bias, {1, R, P}));
        if (!overlap) {
            compressed = softmaxPooled(W, B, 1);
        } else {
            const int32_t H = static_cast<int32_t>(h);
            // The first half of the columns is what a window hands to the next one; its second
            // half is used in its own pooling.
            const array firstHalfValues = slice(W, {0, 0, 0}, {M, R, H});
            const array firstHalfScores = slice(B, {0, 0, 0}, {M, R, H});
            // Window i's previous block is window i − 1's first half; window 0's is empty.
            const array previousValues =
                M > 1 ? concatenate({zeros({1, R, H}, float32), slice(firstHalfValues, {0, 0, 0}, {M - 1, R, H})}, 0)
                      : zeros({1, R, H}, float32);
            const array previousScores =
                M > 1 ? concatenate({negativeInfinity({1, R, H}), slice(firstHalfScores, {0, 0, 0}, {M - 1, R, H})}, 0)
                      : negativeInfinity({1, R, H});
            const array currentValues = slice(W, {0, 0, H}, {M, R, P});
            const array currentScores = slice(B, {0, 0, H}, {M, R, P});
            // Joins along the row axis, so each softmax runs over 2 * ratio rows. In window 0 the
            // four previous rows score minus infinity, which leaves all the weight on its own
            // four.
            compressed = softmaxPooled(concatenate({previousValues, currentValues}, 1),
                                       concatenate({previousScores, currentScores}, 1), 1);
        }
    }

    // With nothing left over, the partial window stays all empty: zero values under minus-infinity
    // scores.
    array partialValues = zeros({R, P}, float32);
    array partialScores = negativeInfinity({R, P});
    if (r > 0) {
        const int32_t rest = static_cast<int32_t>(ratio - r);
        partialValues =
            concatenate({astype(block(values, n, sequence, 0, width), float32), zeros({rest, P}, float32)}, 0);
        // Leftover rows sit in slots 0 to r - 1, so they take just the first r bias rows. Padding
        // fills the rest: with r = 2, slots 2 and 3 are empty.
        partialScores =
            concatenate({add(astype(block(scores, n, sequence, 0, width), float32), block(bias, 0, r, 0, width)),
                         negativeInfinity({rest, P})},
                        0);
    }
    State state{ratio, overlap, h, partialValues, partialScores};
    // Rows 0 to ratio - 1 hold the last complete window and the next ratio rows the one under way.
    // If no window is complete yet, the first part stays empty, and decode then pools its first
    // window just as window 0 is pooled above.
    if (overlap) {
        array lastValues = zeros({R, P}, float32);
        array lastScores = negativeInfinity({R, P});
        if (m >= 1) {
            lastValues = astype(block(values, n - ratio, n, 0, width), float32);
            lastScores = add(astype(block(scores, n - ratio, n, 0, width), float32), bias);
        }
        state.values = concatenate({lastValues, partialValues}, 0);
        state.scores = concatenate({lastScores, partialScores}, 0);
    }
    eval({compressed, state.values, state.scores});
    return PrefillResult{compressed, state};
}

// Places one token in its slot and pools once the slot is the last of its window. For position 6
// at ratio 4 the slot is 2, which under overlap is row 6 of the state; position 7 fills row 7 and
// emits a compressed row.
DecodeResult decode(const array& values, const array& scores, const array& positionalBias, std::int64_t position,
                    const State& state, DeepSeekV4PhaseAccounting* accounting) {
    using namespace tensor;
    if (position < 1) refuse("decode start position must be positive; use prefill at position zero");
    const Geometry g = geometry(values, scores, positionalBias, state.ratio, state.overlap);
    if (values.shape(0) != 1 || state.headDimension != g.headDimension)
        refuse("decode accepts one row matching the compressor state");
    const std::int64_t ratio = state.ratio;
    if (!state.holds(ratio, state.overlap, g.headDimension)) refuse("compressor state geometry is inconsistent");
    const std::int64_t e = position % ratio;
    const std::int64_t target = state.overlap ? ratio + e : e;
    const array newValueRow = astype(values, float32);
    // Only this slot's bias row is added, because the scores already in the state had theirs added
    // when they were stored.
    const array newScoreRow =
        add(astype(scores, float32), astype(block(positionalBias, e, e + 1, 0, g.projectedWidth), float32));
    const array newValues = slidingWindowAppend(state.values, target, newValueRow);
    const array newScores = slidingWindowAppend(state.scores, target, newScoreRow);
    // Must come before position + 1 is computed below, which would overflow at the largest value.
    if (position == std::numeric_limits<std::int64_t>::max()) refuse("decode position overflows Int");

    DecodeResult result{std::nullopt, State{ratio, state.overlap, state.headDimension, newValues, newScores}};
    if ((position + 1) % ratio == 0) {
        const std::int64_t h = g.headDimension;
        const std::int64_t width = g.projectedWidth;
        array pooled = array(0.0f);
        if (!state.overlap) {
            // The state needs no reset afterwards: the next window overwrites slots 0 to ratio - 1
            // in order before the next pooling reads them.
            pooled = softmaxPooled(newValues, newScores, 0);
        } else {
            // Takes the previous window's first h columns and the current window's last h, stacked
            // into 2 * ratio rows, the same mix as in prefill.
            pooled = softmaxPooled(
                concatenate({block(newValues, 0, ratio, 0, h), block(newValues, ratio, 2 * ratio, h, width)}, 0),
                concatenate({block(newScores, 0, ratio, 0, h), block(newScores, ratio, 2 * ratio, h, width)}, 0), 0);
            const array completedValues = block(newValues, ratio, 2 * ratio, 0, width);
            const array completedScores = block(newScores, ratio, 2 * ratio, 0, width);
            // The finished window moves up to become the previous one. Its second copy only keeps
            // the shape: the next ratio tokens overwrite those rows before they are pooled.
            result.state.values = concatenate({completedValues, completedValues}, 0);
            result.state.scores = concatenate({completedScores, completedScores}, 0);
        }
        // Shaped as one row so that it can be written straight into a cache of compressed rows.
        result.compressed = reshape(pooled, {1, static_cast<int32_t>(h)});
    }
    // Submits the new state on every step, not only when a window completes, so unevaluated work
    // does not pile up from token to token.
    std::vector<array> submitted;
    if (result.compressed) submitted.push_back(*result.compressed);
    submitted.push_back(result.state.values);
    submitted.push_back(result.state.scores);
    deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::compressedState, submitted);
    return result;
}

}  // namespace corvane::DeepSeekV4CompressorPool
