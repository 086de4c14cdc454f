// The typed values the user defaults hold, and their JSON form in the defaults file:
// text, integers, booleans and string arrays as themselves; doubles as JSON numbers (the
// non-finite ones as {"$double": "nan" | "inf" | "-inf"}); bytes as {"$data": Base64}; JSON
// documents as {"$json": text}. A stored JSON value of any other shape decodes as nothing
// (and is kept as it is).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// A JSON document kept as text.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

using DefaultsData = std::vector<std::uint8_t>;

using DefaultsValue =
    std::variant<std::string, std::int64_t, double, bool, DefaultsData, std::vector<std::string>, JsonText>;

nlohmann::json encodeDefaultsValue(const DefaultsValue& value);
std::optional<DefaultsValue> decodeDefaultsValue(const nlohmann::json& stored);

}  // namespace corvane
