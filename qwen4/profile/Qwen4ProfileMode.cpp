// The profile mode's raw values and JSON form.
#include "qwen4/profile/Qwen4ProfileMode.hpp"

#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "runners/profile/ProfileModeNames.hpp"

namespace corvane {

// Converts the profile mode to and from text and JSON through one shared name table, with encoding
// built on rawValue and decoding on qwen4ProfileModeNamed.
std::string_view rawValue(Qwen4ProfileMode mode) { return profileModeNames<Qwen4ProfileMode>.name(mode); }

std::optional<Qwen4ProfileMode> qwen4ProfileModeNamed(std::string_view text) {
    return profileModeNames<Qwen4ProfileMode>.value(text);
}

void to_json(nlohmann::json& json, Qwen4ProfileMode mode) { json = std::string(rawValue(mode)); }

void from_json(const nlohmann::json& json, Qwen4ProfileMode& mode) {
    if (!json.is_string()) throw Qwen4Error::configuration("a profile mode is one of \"off\", \"timed\", \"forced\"");
    // The string check has to come first: on another type get_ref would throw the JSON library's
    // own type error, not Qwen4Error.
    const auto& text = json.get_ref<const std::string&>();
    const auto found = qwen4ProfileModeNamed(text);
    if (!found) {
        throw Qwen4Error::configuration("profile mode \"" + text + "\" is not one of \"off\", \"timed\", \"forced\"");
    }
    mode = *found;
}

}  // namespace corvane
