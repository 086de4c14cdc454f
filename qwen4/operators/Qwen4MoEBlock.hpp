// The expert arithmetic of a Qwen4 mixture-of-experts layer: the chosen routed experts' SiLU
// outputs through gathered quantized products, their weighted sum, the gated shared expert every
// position passes through, and the whole block behind the router.
#pragma once

#include <cstdint>
#include <utility>

#include "array-bridge/weights/AffineWeights.hpp"
#include "qwen4/moe/Qwen4MoE.hpp"
#include "qwen4/operators/Qwen4Router.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::Qwen4MoE {

struct SharedExpert {
    AffineWeights gate;        // [I, H]
    AffineWeights up;          // [I, H]
    AffineWeights down;        // [H, I]
    AffineWeights expertGate;  // [1, H]

    // Throws Qwen4Error (operatorInput) "shared expert shapes do not agree".
    SharedExpert(AffineWeights gate, AffineWeights up, AffineWeights down, AffineWeights expertGate);
};

// x [T, H], indices [T, k] (integers below the stacks' expert count): [T, k, H] before weighting.
tensor::array routedExpertOutputs(const tensor::array& x, const ExpertStacks& stacks, const tensor::array& indices);
// x [T, H]: sigmoid(x . expertGate) times the shared expert's output, [T, H].
tensor::array sharedExpert(const tensor::array& x, const SharedExpert& shared);
// The chosen experts' outputs weighted by `weights` [T, k] and summed, in x's dtype.
tensor::array combineRouted(const tensor::array& x, const ExpertStacks& stacks, const tensor::array& indices,
                            const tensor::array& weights);
// Router, routed experts and shared expert; every refusal is Qwen4Error (operatorInput).
std::pair<tensor::array, Qwen4Router::Selection> forward(const tensor::array& x, const tensor::array& routerWeight,
                                                         std::int64_t k, Qwen4RouterArithmetic arithmetic,
                                                         const ExpertStacks& stacks, const SharedExpert& shared);

}  // namespace corvane::Qwen4MoE
