// Reading a positive whole-number option of a benchmark program: decimal digits filling the text,
// at least one; anything else is refused through the program's own usage message.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::tools {

// `refuse` is called with "<what> must be a positive integer, not '<text>'" and must not return.
template <typename Refuse>
std::int64_t parsePositive(std::string_view text, std::string_view what, Refuse&& refuse) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1) {
        refuse(std::string(what) + " must be a positive integer, not '" + std::string(text) + "'");
    }
    return value;
}

}  // namespace corvane::tools
