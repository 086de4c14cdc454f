// The Qwen4 router: scores every position against every routed expert, chooses the top k on the
// host (higher score first, NaN last, equal scores by lower index) and reports how many steps of
// the scores' precision separated the last chosen expert from the best one left out.
#pragma once

#include <cstdint>
#include <vector>

#include "qwen4/conventions/Qwen4Conventions.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::Qwen4Router {

inline constexpr std::int64_t noBoundaryGap = INT64_MAX;

struct Selection {
    std::vector<std::vector<std::int64_t>> ids;  // [T][k], best first
    tensor::array indices;                       // int32 [T, k], the same ids
    tensor::array weights;                       // [T, k], the scores' dtype
    tensor::array scores;                        // [T, E]: probabilities, or float32 logits
    std::vector<std::int64_t> boundaryGapSteps;  // per position; noBoundaryGap when k = E
};

// Whether expert a comes before expert b under these scores: a total order, so sorting by it is
// defined even when scores are NaN.
bool precedes(std::int64_t a, std::int64_t b, const float* scores);

// x [T, H], routerWeight [E, H], 1 <= k <= E. Throws Qwen4Error (operatorInput); evaluates the
// scores.
Selection route(const tensor::array& x, const tensor::array& routerWeight, std::int64_t k,
                Qwen4RouterArithmetic arithmetic);

// route in two halves, for a caller that evaluates the scores its own way. scores: the graph of
// the scores [T, E] (not evaluated), after route's checks. choose: the choice over those scores,
// given `host`, their float32 values [T, E] evaluated and row contiguous.
tensor::array scores(const tensor::array& x, const tensor::array& routerWeight, std::int64_t k,
                     Qwen4RouterArithmetic arithmetic);
Selection choose(const tensor::array& scores, const tensor::array& host, std::int64_t k,
                 Qwen4RouterArithmetic arithmetic);

}  // namespace corvane::Qwen4Router
