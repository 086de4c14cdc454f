#include "catalog/coding/CorvaneKitJSON.hpp"

#include "platform/json/JSONText.hpp"

namespace corvane {

std::string CorvaneKitJSON::encode(const nlohmann::json& value, bool pretty) {
    // nlohmann::json keeps object members in a sorted map, so the keys come out sorted.
    return jsonText(value, JSONTextStyle{.pretty = pretty, .escapeSlashes = false});
}

}  // namespace corvane
