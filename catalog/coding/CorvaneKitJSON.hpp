// The JSON settings of every record the kit stores (catalog cache, download job records, the
// ledgers kept in the user defaults, verification checkpoints): keys sorted at every depth, "/"
// left unescaped, non-finite numbers refused, pretty-printed or compact as the record asks;
// dates are written by each record as ISO-8601 texts. Reading parses with the strict reader.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct CorvaneKitJSON {
    // Throws JSONEncodingError for a NaN or an infinity.
    static std::string encode(const nlohmann::json& value, bool pretty);
    // Throws StrictReadError when the text is not JSON.
    static StrictReader decode(std::string_view text) { return StrictReader::parse(text); }
};

}  // namespace corvane
