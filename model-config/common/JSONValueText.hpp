// Reading loosely typed values of an untyped JSON tree, where booleans stay apart from numbers:
// whole numbers (3 and 3.0 alike) as 64-bit integers, and the text of an offending value for
// refusal messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// The value as a signed 64-bit integer when it is a number (not a boolean) with a whole value
// inside the 64-bit range; none otherwise.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);

// A string as its characters, a number in decimal, anything else as compact JSON; cut after 256
// bytes (then ending in "...").
std::string valueText(const nlohmann::json& value);

}  // namespace corvane
