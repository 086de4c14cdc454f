/*
 * The base class copies the active case's message before the case itself is moved.
 */
#include "tokenizers/deepseek/VocabularyError.hpp"

namespace corvane {

VocabularyError::VocabularyError(Case errorCase)
    : std::runtime_error(std::visit([](const auto& c) { return c.message; }, errorCase)),
      errorCase_(std::move(errorCase)) {}

}  // namespace corvane
