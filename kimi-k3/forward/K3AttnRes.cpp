/*
 * Stacks the current row behind the completed blocks, turns each candidate's normalised score into
 * a softmax weight and returns the weighted sum with the weights.
 */
#include "kimi-k3/forward/K3AttnRes.hpp"

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::K3AttnRes {

Mix mix(const tensor::array& current, const std::optional<tensor::array>& blocks, const tensor::array& score,
        float eps) {
    using namespace tensor;
    const array x = expand_dims(astype(current, float32), 1);
    const bool hasBlocks = blocks.has_value() && blocks->ndim() == 3 && blocks->shape(1) >= 1;
    const array candidates = hasBlocks ? concatenate({astype(*blocks, float32), x}, 1) : x;
    // eps keeps rsqrt finite for an all-zero row.
    const array scale = rsqrt(add(mean(square(candidates), -1, true), array(eps)));
    const array logits = sum(multiply(multiply(candidates, scale), astype(score, float32)), -1);
    const array probabilities = softmax(logits, -1, true);
    // The weights become [T, N+1, 1] to scale whole rows; summing axis 1 leaves [T, h].
    const array mixed = sum(multiply(expand_dims(probabilities, 2), candidates), 1);
    return Mix{mixed, probabilities};
}

}  // namespace corvane::K3AttnRes
