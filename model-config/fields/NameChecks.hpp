// Refusal texts of configuration values that must be one accepted name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// "<key> '<actual>' is not <shownExpected>"; the caller writes the expected name as it is shown
// (quoted or bare).
std::string notNamedText(std::string_view key, std::string_view actual, std::string_view shownExpected);

// "<key> '<modelType>' is not '<expected>'" unless the model type is the expected one.
std::optional<std::string> modelTypeRefusal(std::string_view key, std::string_view modelType,
                                            std::string_view expected);

// "architectures ["A", "B"] do not name <expected>" unless the list is exactly the expected name.
std::optional<std::string> architectureRefusal(const std::vector<std::string>& architectures,
                                               std::string_view expected);

}  // namespace corvane
