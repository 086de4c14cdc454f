// The words a date reader's refusal uses, naming the supported years when a date lies outside them.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The years every ISO-8601 reader of DateText.hpp accepts.
inline constexpr int earliestSupportedYear = 1678;
inline constexpr int latestSupportedYear = 2261;

// What a reader refusing `text` expected: `expectation` as it is, followed by the supported years
// when the text starts with a four-digit year outside them, so that "9999-01-01T00:00:00Z" reads
// "... with a year from 1678 to 2261 (not 9999)".
std::string iso8601Expectation(std::string_view text, std::string expectation);

}  // namespace corvane
