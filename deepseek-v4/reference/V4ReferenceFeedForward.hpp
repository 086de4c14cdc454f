// The float64 reference of the DeepSeek V4 mixture-of-experts feed-forward and of the output head,
// with plain loops over doubles like the operator reference beside it.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-v4/reference/V4Reference.hpp"

namespace corvane::v4reference {

// One SwiGLU expert: gate [I, H], up [I, H], down [H, I].
struct ExpertWeights {
    Matrix gate, up, down;
};

// down · (g·sigmoid(g)·u) of one row x [H], with g = gate·x, u = up·x; a limit above 0 clamps g from
// above and u on both sides first.
std::vector<double> swiGLUExpert(const ExpertWeights& expert, const std::vector<double>& x, double limit);

// xn [T, H] → routed + shared [T, H]: the routed experts of each token weighted by the choice's
// weights, plus the shared expert.
Matrix moeFeedForward(const Matrix& xn, const RouterChoice& choice, const std::vector<ExpertWeights>& experts,
                      const ExpertWeights& shared, double limit);

struct HeadOutput {
    Matrix logits;                  // [items, V]
    std::vector<std::int64_t> ids;  // greedy id per item (ties to the lower id)
    std::vector<double> topGaps;    // per item, top-1 minus top-2 logit
    double largestMagnitude = 0;    // max |logit|
};

// The streams [items, M·H] folded by the head mix, RMS-normed with `finalNorm`, times head [V, H]ᵀ.
HeadOutput headLogits(const Matrix& residual, const Matrix& function, const std::vector<double>& scale,
                      const std::vector<double>& base, std::int64_t multiplicity, double epsilon, double normEpsilon,
                      const std::vector<double>& finalNorm, const Matrix& head);

}  // namespace corvane::v4reference
