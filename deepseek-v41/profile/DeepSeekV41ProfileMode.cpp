// Profile mode names and the environment reading.
#include "deepseek-v41/profile/DeepSeekV41ProfileMode.hpp"

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "runners/documents/RawValueNames.hpp"

namespace corvane {

constexpr auto modeNames = rawValueNames<DeepSeekV41ProfileMode>({{DeepSeekV41ProfileMode::off, "off"},
                                                                  {DeepSeekV41ProfileMode::timed, "timed"},
                                                                  {DeepSeekV41ProfileMode::forced, "forced"}});

std::string_view text(DeepSeekV41ProfileMode mode) { return modeNames.name(mode); }

std::optional<DeepSeekV41ProfileMode> profileModeFromText(std::string_view name) { return modeNames.value(name); }

DeepSeekV41ProfileMode profileModeFromEnvironment(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(std::string(profileEnvironmentVariable));
    if (found == environment.end() || found->second.empty()) return DeepSeekV41ProfileMode::off;
    if (const auto mode = profileModeFromText(found->second)) return *mode;
    throw DeepSeekV41Error::configuration(std::string(profileEnvironmentVariable) + "=" + found->second +
                                          "; expected off, timed or forced");
}

void to_json(nlohmann::json& json, DeepSeekV41ProfileMode mode) { json = std::string(text(mode)); }

void from_json(const nlohmann::json& json, DeepSeekV41ProfileMode& mode) {
    const auto parsed = json.is_string() ? profileModeFromText(json.get<std::string>()) : std::nullopt;
    if (!parsed) throw nlohmann::json::type_error::create(302, "a profile mode is off, timed or forced", &json);
    mode = *parsed;
}

}  // namespace corvane
