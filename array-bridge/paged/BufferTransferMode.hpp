// How a filled pool slot reaches the array library: adopted in place (the slot stays leased
// until the arrays over it are destroyed) or copied (the slot is returned at once).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

enum class BufferTransferMode {
    adopt,
    copy,
};

inline constexpr std::array<BufferTransferMode, 2> allBufferTransferModes{BufferTransferMode::adopt,
                                                                          BufferTransferMode::copy};

// "adopt", "copy".
std::string_view rawValue(BufferTransferMode mode);
// The mode of a raw text; absent for any other text.
std::optional<BufferTransferMode> bufferTransferMode(std::string_view text);

// Coded as the raw text; decoding any other text fails (nlohmann::json::type_error).
void to_json(nlohmann::json& json, BufferTransferMode mode);
void from_json(const nlohmann::json& json, BufferTransferMode& mode);
void to_json(nlohmann::ordered_json& json, BufferTransferMode mode);
void from_json(const nlohmann::ordered_json& json, BufferTransferMode& mode);

}  // namespace corvane
