// The number in a unit's folder name ("layers07", "mtp00", "global00"): the one parser of the
// decimal number after a unit's prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// The decimal number after `prefix` in `unitID`: present when the id begins with the prefix and
// the rest is one or more ASCII digits ("0"-"9" only; leading zeros allowed) whose value fits in a
// signed 64-bit integer.
std::optional<std::int64_t> unitNumber(std::string_view unitID, std::string_view prefix);

}  // namespace corvane
