// Unit identifiers of a published DeepSeek V4 artifact ("layers07", "global00", "mtp00"): the one
// parser of the number after a unit's prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::deepseek_v4 {

// The decimal number after `prefix` in `unitID`: present when the id begins with the prefix and
// the rest is one or more ASCII digits ("0"-"9" only) whose value fits in a signed 64-bit integer.
std::optional<std::int64_t> unitNumber(std::string_view unitID, std::string_view prefix);

}  // namespace corvane::deepseek_v4
