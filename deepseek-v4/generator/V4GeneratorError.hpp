// The refusal of the tiny DeepSeek V4 generator: an option that breaks a rule of the checkpoint,
// or an output folder without room for it. The message names the rule.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::v4generator {

class V4GeneratorError : public std::runtime_error {
public:
    explicit V4GeneratorError(const std::string& rule) : std::runtime_error("tiny DeepSeek V4 generator: " + rule) {}
};

}  // namespace corvane::v4generator
