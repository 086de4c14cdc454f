// Reads a V4.1 run document back into its payload, for the tests that check what a run wrote.
#pragma once

#include "deepseek-v41/runner/DeepSeekV41RunPayload.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

// Reads back exactly what the encoder writes; throws StrictReadError (or the nested coders' errors)
// otherwise.
DeepSeekV41RunPayload decodeDeepSeekV41RunPayload(const StrictReader& reader);

}  // namespace corvane
