// The profile mode's raw values and JSON form.
#include "qwen4/profile/Qwen4ProfileMode.hpp"

#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

std::string_view rawValue(Qwen4ProfileMode mode) {
    switch (mode) {
        case Qwen4ProfileMode::off:
            return "off";
        case Qwen4ProfileMode::timed:
            return "timed";
        case Qwen4ProfileMode::forced:
            return "forced";
    }
    return "off";
}

std::optional<Qwen4ProfileMode> qwen4ProfileModeNamed(std::string_view text) {
    for (const auto mode : allQwen4ProfileModes) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, Qwen4ProfileMode mode) { json = std::string(rawValue(mode)); }

void from_json(const nlohmann::json& json, Qwen4ProfileMode& mode) {
    if (!json.is_string()) throw Qwen4Error::configuration("a profile mode is one of \"off\", \"timed\", \"forced\"");
    const auto& text = json.get_ref<const std::string&>();
    const auto found = qwen4ProfileModeNamed(text);
    if (!found) {
        throw Qwen4Error::configuration("profile mode \"" + text + "\" is not one of \"off\", \"timed\", \"forced\"");
    }
    mode = *found;
}

}  // namespace corvane
