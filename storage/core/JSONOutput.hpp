// JSON settings of the storage core's reports: member names in snake_case (capital runs kept as one
// word), keys sorted, "/" not escaped, pretty printing on request, dates as ISO-8601 texts.
// Types provide nlohmann to_json/from_json with their member names as keys; the encoder converts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/SnakeCase.hpp"

namespace corvane::JSONOutput {

class Encoder {
public:
    explicit Encoder(bool pretty) : pretty_(pretty) {}

    // The value's JSON with snake_case keys (sorted, as nlohmann::json keeps them).
    template <typename T>
    nlohmann::json tree(const T& value) const {
        return withSnakeCaseKeys(nlohmann::json(value));
    }
    // Throws JSONEncodingError when the value holds a non-finite number.
    template <typename T>
    std::string encode(const T& value) const {
        return jsonText(tree(value), JSONTextStyle{pretty_, false});
    }

private:
    bool pretty_;
};

class Decoder {
public:
    // `knownNames`: member names with capital runs (such as "sourceID") that the plain reverse rule
    // would not restore; every snake_case key whose forward form matches one comes back as it.
    explicit Decoder(std::vector<std::string> knownNames = {}) : knownNames_(std::move(knownNames)) {}

    // Throws StrictReadError for malformed text (parsed by the strict reader's bounded parse) and
    // nlohmann::json::exception for a value of the wrong shape.
    template <typename T>
    T decode(std::string_view text) const {
        return withCamelCaseKeys(parseBoundedJSON<nlohmann::json>(text), knownNames_).template get<T>();
    }

private:
    std::vector<std::string> knownNames_;
};

inline Encoder encoder(bool pretty) { return Encoder(pretty); }
inline Decoder decoder(std::vector<std::string> knownNames = {}) { return Decoder(std::move(knownNames)); }

template <typename T>
std::string string(const T& value, bool pretty) {
    return encoder(pretty).encode(value);
}

// ISO-8601 in UTC with milliseconds: 2026-12-15T04:35:19.123Z.
inline std::string timestamp(SystemTime time) { return iso8601Text(time, DatePrecision::milliseconds); }

}  // namespace corvane::JSONOutput

namespace corvane {

// Writes `value` under `key`, or an explicit null when it is absent.
template <typename T>
void encodeNullable(nlohmann::json& object, const std::string& key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    } else {
        object[key] = nullptr;
    }
}

// Writes `value` under `key` only when it is present (an absent optional leaves no member).
template <typename T>
void encodeIfPresent(nlohmann::json& object, const std::string& key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Reads an optional member: absent when missing or null.
template <typename T>
std::optional<T> decodeIfPresent(const nlohmann::json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->template get<T>();
}

}  // namespace corvane
