#include "model-config/common/JSONValueText.hpp"
#include "platform/json/BoundedJSONParse.hpp"

#include <cmath>
#include <limits>

namespace corvane {

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is exact as a double; every whole double below it and at or above -2^63 fits.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::string valueText(const nlohmann::json& value) {
    constexpr std::size_t longest = 256;  // a refusal quotes a cut excerpt, never a whole large value
    if (!value.is_string()) return jsonExcerpt(value, longest);
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() <= longest) return text;
    std::size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    return text.substr(0, cut) + "...";
}

}  // namespace corvane
