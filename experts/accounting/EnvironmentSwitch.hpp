// Diagnostic switches read from environment variables: the variable's value trimmed of spaces
// and tabs, from a map (tests) or from the process environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::environmentSwitch {

// `text` without leading and trailing spaces and tabs.
std::string trimmed(std::string_view text);
// The trimmed value of `key` in `environment`, absent when the key is missing.
std::optional<std::string> trimmedValue(const std::map<std::string, std::string>& environment, std::string_view key);
// A map holding only `key` with its value, or nothing when the process environment lacks it.
std::map<std::string, std::string> processEntry(std::string_view key);

}  // namespace corvane::environmentSwitch
