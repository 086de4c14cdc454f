// The routed-expert weights of one Qwen4 mixture-of-experts layer: gate, up and down expert
// stacks of one expert count, checked to fit together before any product is formed.
#pragma once

#include "array-bridge/weights/AffineWeights.hpp"

namespace corvane::Qwen4MoE {

struct ExpertStacks {
    AffineWeights gate;
    AffineWeights up;
    AffineWeights down;

    // Throws Qwen4Error (operatorInput): "routed experts must be three stacks of one count" when
    // a projection is no stack or the counts differ; "routed experts: gate IxH, up IxH, down HxI"
    // (the shapes found) when gate and up are not [I x H] and down not [H x I].
    ExpertStacks(AffineWeights gate, AffineWeights up, AffineWeights down);
};

// The three stacks as one value; the checks of ExpertStacks.
ExpertStacks routedExperts(AffineWeights gate, AffineWeights up, AffineWeights down);

}  // namespace corvane::Qwen4MoE
