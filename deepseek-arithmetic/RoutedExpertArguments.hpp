// The argument checks DeepSeek's V4 and V4.1 routed experts make before any read: input
// [tokens, width] with tokens >= 1, one equally long, non-empty row of expert ids per token,
// routing weights [tokens, routes], a finite nonnegative SwiGLU limit and a work count an int
// holds. The families name the input's width and the work count's unit in their messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane::deepseekV4 {

struct RoutedArgumentWords {
    const char* width;  // "hidden": "input must be a non-empty [tokens, hidden] matrix, got [..]"
    const char* work;   // "expert": "token-by-expert work count overflows Int"
};

// The routes per token, after the checks in the order above; `refuse` (which throws the family's
// error) gets the message of the first one that fails.
std::int64_t checkedRoutedArguments(const tensor::array& input, const std::vector<std::vector<std::int64_t>>& expertIds,
                                    const tensor::array& routingWeights, float swiGLULimit,
                                    const RoutedArgumentWords& words,
                                    const std::function<void(std::string message)>& refuse);

}  // namespace corvane::deepseekV4
