// User-perceived characters and white space of UTF-8 text, from ICU: grapheme clusters (extended,
// so combining marks, emoji ZWJ sequences and flags count once) and the White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The text cut into grapheme clusters, in order; invalid UTF-8 bytes stand as clusters of their own.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// The number of grapheme clusters.
std::size_t graphemeCount(std::string_view text);

// The text without White_Space characters (spaces, tabs, line breaks, U+00A0, U+2028...) at either end.
std::string_view trimmedUnicodeWhiteSpace(std::string_view text);

// The pieces between runs of White_Space characters, empty pieces dropped.
std::vector<std::string_view> splitAtUnicodeWhiteSpace(std::string_view text);

}  // namespace corvane
