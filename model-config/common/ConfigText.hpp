// How configuration refusals print values: lists in brackets with ", " between entries
// ([0, 2, 4], [] when empty), strings quoted and escaped as JSON strings where a list of names is
// shown, and reals in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

std::string integerListText(const std::vector<std::int64_t>& values);
std::string unsignedListText(const std::vector<std::uint64_t>& values);
// ["a", "b"]: each entry in double quotes, with quotes, backslashes and control characters escaped.
std::string quotedStringListText(const std::vector<std::string>& values);
// [a, b]: entries as they are.
std::string plainListText(const std::vector<std::string>& values);

// The text with its ASCII letters lowered (the accepted names are ASCII).
std::string asciiLowercased(std::string text);

}  // namespace corvane
