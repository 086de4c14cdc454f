/*
 * Renders lists as bracketed text and lowers ASCII letters. The list functions share one template
 * that places brackets and separators, and each passes in only how a single entry is shown.
 */
#include "model-config/common/ConfigText.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

namespace {

template <typename T, typename Show>
std::string bracketed(const std::vector<T>& values, Show show) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += show(values[i]);
    }
    return out + "]";
}

}  // namespace

std::string integerListText(const std::vector<std::int64_t>& values) {
    return bracketed(values, [](std::int64_t v) { return std::to_string(v); });
}

std::string unsignedListText(const std::vector<std::uint64_t>& values) {
    return bracketed(values, [](std::uint64_t v) { return std::to_string(v); });
}

std::string quotedStringListText(const std::vector<std::string>& values) {
    return bracketed(values, [](const std::string& v) {
        // Non-ASCII text stays readable, and invalid UTF-8 becomes the replacement character; the
        // library's default handler would throw here instead.
        return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

std::string plainListText(const std::vector<std::string>& values) {
    return bracketed(values, [](const std::string& v) { return v; });
}

std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        // An explicit range ignores the locale and leaves the bytes of multi-byte UTF-8
        // characters, all above 0x7F, untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace corvane
