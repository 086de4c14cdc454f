// The shared expert of a Qwen4 mixture-of-experts layer, the gated one every position passes
// through beside its routed experts (which the model's routed step runs over the expert tiles).
#pragma once

#include "array-bridge/weights/AffineWeights.hpp"
#include "qwen4/moe/Qwen4MoE.hpp"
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

// x [T, H]: sigmoid(x . expertGate) times the shared expert's output, [T, H].
tensor::array sharedExpert(const tensor::array& x, const SharedExpert& shared);

}  // namespace corvane::Qwen4MoE
