/*
 * Maps each alternative of the value variant to a JSON form and back. Types JSON can express are
 * stored plainly; the rest become an object with a single tagged member, so a plain string can
 * never be mistaken for one. Decoding picks the type from the stored JSON kind alone and answers
 * nothing for shapes it does not know.
 */
#include "platform/defaults/DefaultsValue.hpp"

#include "platform/text/Base64.hpp"

#include <cmath>

namespace corvane {

namespace {

constexpr const char* kDoubleTag = "$double";
constexpr const char* kDataTag = "$data";
constexpr const char* kJsonTag = "$json";

struct Encode {
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(double d) const {
        // JSON has no literal for NaN or infinity, and the library would write them as null,
        // losing the value.
        if (std::isfinite(d)) return d;
        const char* text = std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf");
        return nlohmann::json{{kDoubleTag, text}};
    }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(const DefaultsData& bytes) const {
        return nlohmann::json{{kDataTag, base64::encode(bytes)}};
    }
    nlohmann::json operator()(const std::vector<std::string>& strings) const { return nlohmann::json(strings); }
    nlohmann::json operator()(const JsonText& json) const { return nlohmann::json{{kJsonTag, json.text}}; }
};

std::optional<DefaultsValue> decodeTagged(const nlohmann::json& stored) {
    // Exactly one member is required, so {"$data": "AA==", "x": 1} is not taken for bytes; an
    // empty object stops here too, before begin() is dereferenced.
    if (stored.size() != 1) return std::nullopt;
    const auto entry = stored.begin();
    const std::string& tag = entry.key();
    const nlohmann::json& payload = entry.value();
    if (!payload.is_string()) return std::nullopt;
    // get_ref throws on a type mismatch, so it relies on the string check above.
    const auto& text = payload.get_ref<const std::string&>();
    if (tag == kDataTag) {
        auto bytes = base64::decode(text);
        if (!bytes) return std::nullopt;
        return DefaultsValue(std::move(*bytes));
    }
    if (tag == kJsonTag) return DefaultsValue(JsonText{text});
    if (tag == kDoubleTag) {
        if (text == "nan") return DefaultsValue(std::nan(""));
        if (text == "inf") return DefaultsValue(HUGE_VAL);
        if (text == "-inf") return DefaultsValue(-HUGE_VAL);
    }
    return std::nullopt;
}

}  // namespace

// The visitor receives the exact alternative held, so a bool is never encoded through the integer
// overload.
nlohmann::json encodeDefaultsValue(const DefaultsValue& value) { return std::visit(Encode{}, value); }

std::optional<DefaultsValue> decodeDefaultsValue(const nlohmann::json& stored) {
    switch (stored.type()) {
        case nlohmann::json::value_t::string:
            return DefaultsValue(stored.get<std::string>());
        case nlohmann::json::value_t::boolean:
            return DefaultsValue(stored.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return DefaultsValue(stored.get<std::int64_t>());
        // The parser reports non-negative integers as unsigned, so a stored 5 comes back through
        // this case after a reload. Values above INT64_MAX, such as 9223372036854775808, are
        // refused rather than wrapped to a negative number.
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = stored.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return DefaultsValue(static_cast<std::int64_t>(u));
        }
        case nlohmann::json::value_t::number_float:
            return DefaultsValue(stored.get<double>());
        // One element that is not a string rejects the whole array; an empty array decodes as an
        // empty list.
        case nlohmann::json::value_t::array: {
            std::vector<std::string> strings;
            for (const auto& element : stored) {
                if (!element.is_string()) return std::nullopt;
                strings.push_back(element.get<std::string>());
            }
            return DefaultsValue(std::move(strings));
        }
        case nlohmann::json::value_t::object:
            return decodeTagged(stored);
        default:
            return std::nullopt;
    }
}

}  // namespace corvane
