// Reads a V4 run document back into its payload, for the tests that check what a run wrote.
#pragma once

#include "deepseek-v4/runner/DeepSeekV4RunPayload.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

// Required keys must be present, optional keys may be missing; throws StrictReadError.
DeepSeekV4RunPayload decodeDeepSeekV4RunPayload(const StrictReader& reader);

}  // namespace corvane
