// Profile mode names and the environment reading.
#include "deepseek-v41/profile/DeepSeekV41ProfileMode.hpp"

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runners/profile/ProfileModeNames.hpp"

namespace corvane {

// Converts profile modes to and from text, JSON and the environment, with one shared name table
// behind all three so that they accept the same spellings.
std::string_view text(DeepSeekV41ProfileMode mode) { return profileModeNames<DeepSeekV41ProfileMode>.name(mode); }

std::optional<DeepSeekV41ProfileMode> profileModeFromText(std::string_view name) {
    return profileModeNames<DeepSeekV41ProfileMode>.value(name);
}

DeepSeekV41ProfileMode profileModeFromEnvironment(const std::map<std::string, std::string>& environment) {
    // The explicit template argument selects the shared template rather than this function of the
    // same name; the lambda supplies only the error for an unknown value.
    return profileModeFromEnvironment<DeepSeekV41ProfileMode>(
        environment, profileEnvironmentVariable, [](const std::string& value) {
            return DeepSeekV41Error::configuration(std::string(profileEnvironmentVariable) + "=" + value +
                                                   "; expected off, timed or forced");
        });
}

void to_json(nlohmann::json& json, DeepSeekV41ProfileMode mode) { json = std::string(text(mode)); }

void from_json(const nlohmann::json& json, DeepSeekV41ProfileMode& mode) {
    // A JSON value that isn't a string takes the same error path as an unknown name.
    const auto parsed = json.is_string() ? profileModeFromText(json.get<std::string>()) : std::nullopt;
    if (!parsed) throw nlohmann::json::type_error::create(302, "a profile mode is off, timed or forced", &json);
    mode = *parsed;
}

}  // namespace corvane
