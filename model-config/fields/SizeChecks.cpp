/*
 * Words the refusal of sizes below one and finds the first in a table; zero is refused like a
 * negative, and an empty table passes.
 */
#include "model-config/fields/SizeChecks.hpp"

namespace corvane {

std::string notPositiveText(std::string_view key, std::int64_t value) {
    return std::string(key) + " must be positive, got " + std::to_string(value);
}

std::optional<std::string> firstNonPositive(std::span<const NamedSize> sizes) {
    for (const NamedSize& size : sizes) {
        if (size.value < 1) return notPositiveText(size.key, size.value);
    }
    return std::nullopt;
}

}  // namespace corvane
