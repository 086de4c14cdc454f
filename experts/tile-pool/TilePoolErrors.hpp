// The refusals of the expert tile pool: the experts case of the routed-expert error, carrying the
// whole sentence.
#pragma once

#include <string>

#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane::tilepool {

inline DeepSeekV41Error expertsError(std::string message) {
    return DeepSeekV41Error(DeepSeekV41Error::Experts{std::move(message)});
}

}  // namespace corvane::tilepool
