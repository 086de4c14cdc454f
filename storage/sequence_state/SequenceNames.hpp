// The name rule of stream names, component names and binding keys, and the list texts that the
// store's messages print (numbers, and names in double quotes, between square brackets).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// True when `name` is 1 to 128 bytes of a-z, 0-9, '.', '_', '-', starting with a letter or digit.
bool isSequenceName(std::string_view name);

// Fails with malformed(place, label + " '" + name + "' is not 1 to 128 of ...") when the name breaks
// the rule.
void checkSequenceName(std::string_view name, std::string_view label, const std::string& place);

// "[1, 2, 3]"
std::string sequenceNumberList(const std::vector<std::int64_t>& numbers);
// "[\"a\", \"b\"]"
std::string sequenceNameList(const std::vector<std::string>& names);

}  // namespace corvane
