// Reading the small text files the kernel publishes (/proc, /sys, cgroup controls): the whole file
// when it can be opened, white space trimmed, and a decimal unsigned value that must fill the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The file's text, or nothing when it cannot be opened.
std::optional<std::string> readTextIfPresent(const std::string& path);

// The text without spaces, tabs and line ends at either end.
std::string_view trimmedWhiteSpace(std::string_view text);

// The trimmed text as a decimal unsigned value; nothing when it is empty, out of range or carries
// anything besides digits.
std::optional<std::uint64_t> unsignedFromText(std::string_view text);

}  // namespace corvane
