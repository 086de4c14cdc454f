// The gated residual mixer of Qwen4's hyper-connections: it reads the S residual streams of width
// D of each position, gives the sub-layer one mixed D-wide input and, except in the final mixer,
// S inject gains with which the update adds the sub-layer's output back to every stream.
#pragma once

#include <cstdint>
#include <optional>

#include "array-bridge/weights/AffineWeights.hpp"
#include "qwen4/operators/Qwen4RMSNorm.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::Qwen4GatedResidual {

// How a mixer produces its inject gains.
struct Inject {
    enum class Kind { separate, mergedIntoDown, none };
    Kind kind = Kind::none;
    std::optional<AffineWeights> matrix;  // separate only: [S out, S*D in]

    static Inject separate(AffineWeights matrix) { return Inject{Kind::separate, std::move(matrix)}; }
    static Inject mergedIntoDown() { return Inject{Kind::mergedIntoDown, std::nullopt}; }
    static Inject none() { return Inject{Kind::none, std::nullopt}; }
};

struct Weights {
    tensor::array normWeight;  // [S*D]
    AffineWeights down;        // [r (+ S when merged) out, S*D in]
    AffineWeights up;          // [S*D out, r in]
    Inject inject;
    std::int64_t streams = 0;
    std::int64_t hidden = 0;
    std::int64_t lowRank = 0;

    // Throws Qwen4Error (operatorInput) on the first rule broken; lowRank comes from up.
    Weights(tensor::array normWeight, AffineWeights down, AffineWeights up, Inject inject, std::int64_t streams,
            std::int64_t hidden);
};

struct Output {
    tensor::array mixed;                  // [T, D]
    std::optional<tensor::array> inject;  // [T, S], each gain in (0, 2); absent under none
};

// h [T, S*D]. Throws operatorInput on a misshapen h, and the norm's errors.
Output mix(const tensor::array& h, const Weights& weights, Qwen4NormWeightConvention convention, float eps);

// residual [T, S*D] plus, in stream s, inject[t, s] times branch [T, D]. Throws operatorInput.
tensor::array update(const tensor::array& residual, const tensor::array& branch, const tensor::array& inject);

}  // namespace corvane::Qwen4GatedResidual
