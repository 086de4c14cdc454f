/*
 * Copies the message into the base first, because the case is moved afterwards.
 */
#include "tokenizers/qwen4/Qwen4TokenizerError.hpp"

namespace corvane {

Qwen4TokenizerError::Qwen4TokenizerError(Case errorCase)
    : std::runtime_error(std::visit([](const auto& c) { return c.message; }, errorCase)),
      errorCase_(std::move(errorCase)) {}

}  // namespace corvane
