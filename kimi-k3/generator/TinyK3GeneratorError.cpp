/*
 * Turns a broken rule into an exception that carries it both in the what() text and as a
 * comparable case.
 */
#include "kimi-k3/generator/TinyK3GeneratorError.hpp"

namespace corvane::k3generator {

namespace {

std::string describe(const TinyK3GeneratorError::Case& errorCase) {
    return "the tiny K3 generator cannot use these options: " +
           std::get<TinyK3GeneratorError::InvalidOptions>(errorCase).rule;
}

}  // namespace

// The base is initialised before case_, so describe reads the case before it is moved from.
TinyK3GeneratorError::TinyK3GeneratorError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

TinyK3GeneratorError TinyK3GeneratorError::invalidOptions(std::string rule) {
    return TinyK3GeneratorError(InvalidOptions{std::move(rule)});
}

}  // namespace corvane::k3generator
