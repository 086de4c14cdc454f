// The decode profile's mode: off, timed (clock reads only) or forced (a phase's arrays evaluated at
// its boundary), read from the diagnostic environment variable "CORVANE_V41_PROFILE".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

enum class DeepSeekV41ProfileMode { off, timed, forced };

std::string_view text(DeepSeekV41ProfileMode mode);
// Exactly "off", "timed" or "forced"; nothing for any other text.
std::optional<DeepSeekV41ProfileMode> profileModeFromText(std::string_view text);

inline constexpr std::string_view profileEnvironmentVariable = "CORVANE_V41_PROFILE";

// Off when the variable is missing or empty; throws DeepSeekV41Error (configuration) for a value
// other than the three names.
DeepSeekV41ProfileMode profileModeFromEnvironment(const std::map<std::string, std::string>& environment);

void to_json(nlohmann::json& json, DeepSeekV41ProfileMode mode);
void from_json(const nlohmann::json& json, DeepSeekV41ProfileMode& mode);

}  // namespace corvane
