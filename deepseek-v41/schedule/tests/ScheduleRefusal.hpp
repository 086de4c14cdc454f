// Test support of the schedule tests: the message of the DeepSeekV41Error a call throws.
#pragma once

#include <string>

#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane::v41scheduletesting {

// The refusal's message, or "no refusal" when the call returns.
template <typename Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const DeepSeekV41Error& error) {
        return error.message();
    }
    return "no refusal";
}

}  // namespace corvane::v41scheduletesting
