// Reading whole-number options of a reference program: a non-negative integer, and a comma-separated
// list of them (prompt ids). Anything else is refused through the program's own usage message.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::tools {

// `refuse` is called with "<what> must be a non-negative integer, not '<text>'" and must not return.
template <typename Refuse>
std::int64_t parseWholeNumber(std::string_view text, std::string_view what, Refuse&& refuse) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) {
        refuse(std::string(what) + " must be a non-negative integer, not '" + std::string(text) + "'");
    }
    return value;
}

// "1,2,3" → {1, 2, 3}; every entry is read by parseWholeNumber as "a prompt id".
template <typename Refuse>
std::vector<std::int64_t> parseIdList(std::string_view text, Refuse&& refuse) {
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        ids.push_back(parseWholeNumber(text.substr(start, comma - start), "a prompt id", refuse));
        start = comma + 1;
    }
    return ids;
}

}  // namespace corvane::tools
