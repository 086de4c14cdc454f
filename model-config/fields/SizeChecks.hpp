// Size checks of configuration documents over a table of named values: a reader lists the sizes
// that must be at least one with the key each is read from, and the first that is not gives the
// refusal "<key> must be positive, got <value>".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct NamedSize {
    std::string_view key;  // as the refusal names it, e.g. "rope_scaling.beta_fast"
    std::int64_t value = 0;
};

// "<key> must be positive, got <value>".
std::string notPositiveText(std::string_view key, std::int64_t value);

// The refusal of the first size below one, in table order; none when every size is positive.
std::optional<std::string> firstNonPositive(std::span<const NamedSize> sizes);

}  // namespace corvane
