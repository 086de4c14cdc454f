/*
 * Projects token rows to key-value rows and gate scores, and pools each complete run of ratio
 * positions into one normalised latent. compress takes one of four paths: ratio 1 without gate or
 * state, a pass from position 0, a single token, and a general pass that puts the carried rows
 * ahead of its own. Leftover rows go into the returned State, which must be handed to the pass
 * that starts where this one ended, because the phase start % ratio decides which state rows are
 * read.
 */
#include "deepseek-v41/operators/DeepSeekV41Compressor.hpp"

#include <limits>
#include <string>

#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-arithmetic/SoftmaxPooling.hpp"
#include "deepseek-v41/operators/DeepSeekV41CompressedRows.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/operators/DeepSeekV41WindowRing.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41Compressor {

namespace {

using tensor::array;

// The weight is laid out [output, input], hence the transpose. Working in float32 gives the
// carried rows one dtype whatever the input's.
array project(const array& x, const array& weight) {
    using namespace tensor;
    return matmul(astype(x, float32), transpose(astype(weight, float32)));
}

// G complete groups of rows [G·r, D] and scores → normalised latents [G, D].
array pool(const array& values, const array& scores, std::int64_t ratio, tensor::Dtype dtype, const array& norm,
           float epsilon) {
    using namespace tensor;
    const int groups = static_cast<int>(values.shape(0) / ratio);
    const int r = static_cast<int>(ratio);
    const int d = values.shape(1);
    const array latent = softmaxPooled(reshape(values, {groups, r, d}), reshape(scores, {groups, r, d}), 1);
    return DeepSeekV41RMSNorm::apply(astype(latent, dtype), norm, epsilon);
}

}  // namespace

State::State(std::int64_t ratio, std::int64_t headDimension)
    : values(tensor::array(0.0f)), scores(tensor::array(0.0f)) {
    if (ratio <= 1 || headDimension <= 0)
        throw DeepSeekV41Error::configuration("a compressor state exists only for ratio > 1; got ratio " +
                                              std::to_string(ratio) + " and head dimension " +
                                              std::to_string(headDimension));
    const tensor::Shape shape{static_cast<int>(ratio), static_cast<int>(headDimension)};
    values = tensor::zeros(shape, tensor::float32);
    // A score of minus infinity gets softmax weight 0 beside finite scores, so a row not yet
    // written would add nothing to a pool.
    scores = tensor::full(shape, tensor::array(-std::numeric_limits<float>::infinity()), tensor::float32);
}

Result compress(const array& x, std::int64_t ratio, const array& keyValueWeight, const std::optional<array>& gateWeight,
                const array& norm, std::int64_t start, const std::optional<State>& state, float epsilon) {
    using namespace tensor;
    namespace F = DeepSeekV41AttentionForward;
    if (x.ndim() != 2 || x.shape(0) < 1 || ratio < 1 || start < 0)
        throw DeepSeekV41Error::configuration(
            "compressor input must be [tokens, hidden] with a positive ratio and a nonnegative start position; got " +
            v41ops::shapeText(x) + ", " + std::to_string(ratio) + ", " + std::to_string(start));
    const std::int64_t T = x.shape(0);
    if (ratio == 1) {
        if (gateWeight)
            throw DeepSeekV41Error::configuration(
                "a ratio-1 compressor has no gate; block 20 publishes no wgate and the reference builds none");
        return Result{DeepSeekV41RMSNorm::apply(astype(project(x, keyValueWeight), x.dtype()), norm, epsilon),
                      std::nullopt};
    }
    if (!gateWeight || !state)
        throw DeepSeekV41Error::configuration("a ratio-" + std::to_string(ratio) +
                                              " compressor needs both a gate weight and a carried state");
    const array kv = project(x, keyValueWeight);
    const array g = project(x, *gateWeight);
    Result result{std::nullopt, *state};
    if (start == 0) {
        // From position 0 no group is open, so no carried row is pooled. With 10 tokens and ratio
        // 4, rows 0 to 7 give 2 latents and rows 8 and 9 go into state rows 0 and 1; with m = 0
        // the state passes through unchanged.
        const std::int64_t m = T % ratio;
        const std::int64_t F0 = T - m;
        if (m >= 1)
            result.state = State(F::overwritingLeadingRows(state->values, rowRange(kv, F0, T), m),
                                 F::overwritingLeadingRows(state->scores, rowRange(g, F0, T), m));
        if (F0 >= 1) result.latent = pool(rowRange(kv, 0, F0), rowRange(g, 0, F0), ratio, x.dtype(), norm, epsilon);
        return result;
    }
    const std::int64_t k = start % ratio;
    if (T == 1) {
        const array values = F::replacingRow(state->values, k, rowRange(kv, 0, 1));
        const array scores = F::replacingRow(state->scores, k, rowRange(g, 0, 1));
        result.state = State(values, scores);
        // The last phase has just been written, so after consecutive passes the whole state
        // belongs to this group. Before that, later rows may still hold the previous group, which
        // is why nothing is pooled earlier.
        if ((start + 1) % ratio == 0) {
            const array latent = softmaxPooled(values, scores, 0, true);
            result.latent = DeepSeekV41RMSNorm::apply(astype(latent, x.dtype()), norm, epsilon);
        }
        return result;
    }
    const std::int64_t n = T + k;
    const std::int64_t G = n / ratio;
    const std::int64_t m = n % ratio;
    // Only the first k state rows belong to the open group; the rest may be stale. With start 6, 7
    // tokens and ratio 4, k is 2 and V has 9 rows for positions 4 to 12: two groups are pooled and
    // row 8, position 12, becomes state row 0.
    const array V = k > 0 ? concatenate({rowRange(state->values, 0, k), kv}, 0) : kv;
    const array E = k > 0 ? concatenate({rowRange(state->scores, 0, k), g}, 0) : g;
    if (m >= 1)
        result.state = State(F::overwritingLeadingRows(state->values, rowRange(V, G * ratio, n), m),
                             F::overwritingLeadingRows(state->scores, rowRange(E, G * ratio, n), m));
    if (G >= 1)
        result.latent = pool(rowRange(V, 0, G * ratio), rowRange(E, 0, G * ratio), ratio, x.dtype(), norm, epsilon);
    return result;
}

}  // namespace corvane::DeepSeekV41Compressor
