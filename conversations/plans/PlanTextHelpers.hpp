// Two small display texts beside the budget plan's own: a size text split into number and unit
// for the assessment facts, and the per-token time range of the model page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// For a text whose first character is numeric, "<" or "-": the part before the first blank and the
// part after it (no blank: the whole text and an empty unit). "12.3 GB" gives "12.3" and "GB".
std::optional<std::pair<std::string, std::string>> splitValueAndUnit(std::string_view text);

// The clock forms of both durations joined by " – ", then " / token".
std::string secondsPerTokenRangeText(double fastestSeconds, double slowestSeconds);

}  // namespace corvane
