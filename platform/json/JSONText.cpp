/*
 * Scans a JSON value for a NaN or an infinity before serialising it, because dump would write one
 * as null. The public templates share one recursive search that builds the pointer as it descends;
 * jsonText throws with that pointer, firstNonFiniteNumber returns it. Slash escaping runs last,
 * over the finished text.
 */
#include "platform/json/JSONText.hpp"

#include <cmath>

namespace corvane {

namespace {

// One pass over the input, so the "~" written for a "/" is not escaped again: "a/b~c" becomes
// "a~1b~0c".
std::string escapePointerToken(const std::string& token) {
    std::string out;
    for (char c : token) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// One buffer serves the whole walk: each step appends its token and cuts back to the mark unless
// the search succeeded, which leaves the full path in place. {"a":[1,NaN]} ends with "/a/1".
template <typename Json>
bool findNonFinite(const Json& value, std::string& pointer) {
    if (value.is_number_float()) return !std::isfinite(value.template get<double>());
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::size_t mark = pointer.size();
            pointer += "/" + escapePointerToken(it.key());
            if (findNonFinite(it.value(), pointer)) return true;
            pointer.resize(mark);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::size_t mark = pointer.size();
            pointer += "/" + std::to_string(i);
            if (findNonFinite(value[i], pointer)) return true;
            pointer.resize(mark);
        }
    }
    return false;
}

}  // namespace

JSONEncodingError::JSONEncodingError(std::string pointer)
    : std::runtime_error("JSON cannot encode the non-finite number at '" + pointer + "'"),
      pointer_(std::move(pointer)) {}

template <typename Json>
std::string firstNonFiniteNumber(const Json& value) {
    std::string pointer;
    // The root's own pointer is empty, which would read as "none found", so "/" stands for it.
    if (findNonFinite(value, pointer)) return pointer.empty() ? std::string("/") : pointer;
    return {};
}

template <typename Json>
std::string jsonText(const Json& value, JSONTextStyle style) {
    std::string pointer;
    if (findNonFinite(value, pointer)) throw JSONEncodingError(pointer.empty() ? std::string("/") : pointer);
    std::string text = value.dump(style.pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
    if (!style.escapeSlashes) return text;
    // "/" can only occur inside strings in JSON text, so every one of them is escaped.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The definitions are visible only here, so another Json type needs its own instantiation to link.
template std::string jsonText(const nlohmann::json&, JSONTextStyle);
template std::string jsonText(const nlohmann::ordered_json&, JSONTextStyle);
template std::string firstNonFiniteNumber(const nlohmann::json&);
template std::string firstNonFiniteNumber(const nlohmann::ordered_json&);

}  // namespace corvane
