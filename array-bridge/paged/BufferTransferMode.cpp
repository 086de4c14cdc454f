/*
 * Converts transfer modes to and from text and JSON. The spellings live only in rawValue, and
 * parsing searches allBufferTransferModes through it, so a new mode needs both.
 */
#include "array-bridge/paged/BufferTransferMode.hpp"

#include <string>

namespace corvane {
namespace {

// Shared by both JSON flavours. Unknown text raises the library's type_error, the same exception
// type get raises for a non-string value.
template <typename Json>
BufferTransferMode decodeTransferMode(const Json& json) {
    const auto text = json.template get<std::string>();
    if (const auto mode = bufferTransferMode(text)) return *mode;
    throw Json::type_error::create(302, "unknown buffer transfer mode '" + text + "'", &json);
}

}  // namespace

std::string_view rawValue(BufferTransferMode mode) {
    switch (mode) {
        case BufferTransferMode::adopt:
            return "adopt";
        case BufferTransferMode::copy:
            return "copy";
    }
    // Reached only by a value outside the listed enumerators.
    return "copy";
}

// Matching is exact, so "Copy" gives nullopt.
std::optional<BufferTransferMode> bufferTransferMode(std::string_view text) {
    for (BufferTransferMode mode : allBufferTransferModes) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, BufferTransferMode mode) { json = std::string(rawValue(mode)); }
void from_json(const nlohmann::json& json, BufferTransferMode& mode) { mode = decodeTransferMode(json); }
void to_json(nlohmann::ordered_json& json, BufferTransferMode mode) { json = std::string(rawValue(mode)); }
void from_json(const nlohmann::ordered_json& json, BufferTransferMode& mode) { mode = decodeTransferMode(json); }

}  // namespace corvane
