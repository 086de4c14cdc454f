// The float64 reference of the V4.1 hyper-connections, router, expert SwiGLU and head product,
// from their definitions: plain loops over row-major doubles, nothing of the array library.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-v41/reference/V41Matrix.hpp"

namespace corvane::v41reference {

struct MixCoefficients {
    std::vector<double> pre;          // [T, M]
    std::vector<double> post;         // [T, M]
    std::vector<double> combination;  // [T, M, M]
};

// stream [T, M, H], fn [M(M+2), M·H], scale [3], base [M(M+2)].
MixCoefficients mixCoefficients(const std::vector<double>& stream, std::int64_t tokens, std::int64_t multiplicity,
                                std::int64_t hidden, const std::vector<double>& function,
                                const std::vector<double>& scale, const std::vector<double>& base,
                                std::int64_t sinkhornIterations, double sinkhornEpsilon, double normEpsilon);

// [T, H]: Σ_m pre[t, m]·stream[t, m, h].
std::vector<double> contractStream(const std::vector<double>& stream, const std::vector<double>& pre,
                                   std::int64_t tokens, std::int64_t multiplicity, std::int64_t hidden);

// [T, M, H]: post[t, j]·branch[t, h] + Σ_i combination[t, i, j]·residual[t, i, h].
std::vector<double> expandStream(const std::vector<double>& branch, const std::vector<double>& residual,
                                 const std::vector<double>& post, const std::vector<double>& combination,
                                 std::int64_t tokens, std::int64_t multiplicity, std::int64_t hidden);

struct RouterChoice {
    std::vector<std::vector<std::int64_t>> ids;  // per token, k ids best first
    std::vector<std::vector<double>> weights;    // per token, k weights
    std::vector<double> relativeMargins;         // (k-th − (k+1)-th) ÷ the larger magnitude
};

// logits [T, E] (already divided by the temperature), bias [E].
RouterChoice routeTokens(const std::vector<double>& logits, std::int64_t tokens, std::int64_t experts,
                         const std::vector<double>& bias, std::int64_t expertsPerToken, bool normalize,
                         double routeScale);

// One SwiGLU expert on one row x [D]: down · (clamp(gate·x) σ-gated with clamp(up·x) · weight).
// gate and up are [I, D], down [D, I]; a limit of 0 clamps nothing. With bfloat16 products (a
// bfloat16 x), the three products and the gated hidden row are rounded to bfloat16.
std::vector<double> swiGLUExpert(const std::vector<double>& x, const Matrix& gate, const Matrix& up, const Matrix& down,
                                 double limit, double weight, bool bfloat16Products = false);

}  // namespace corvane::v41reference
