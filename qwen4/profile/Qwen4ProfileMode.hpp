// How a Qwen4 model profiles its decode tokens: off, timed (clock readings only) or forced (a
// phase's arrays evaluated at its mark, so their work counts inside that phase).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

enum class Qwen4ProfileMode { off, timed, forced };

inline constexpr Qwen4ProfileMode allQwen4ProfileModes[] = {Qwen4ProfileMode::off, Qwen4ProfileMode::timed,
                                                            Qwen4ProfileMode::forced};

// "off", "timed", "forced".
std::string_view rawValue(Qwen4ProfileMode mode);
// Exactly one of the three raw values; nothing for any other text.
std::optional<Qwen4ProfileMode> qwen4ProfileModeNamed(std::string_view text);

// Coded as its raw value; decoding any other text or a non-string throws Qwen4Error
// (configuration) naming it.
void to_json(nlohmann::json& json, Qwen4ProfileMode mode);
void from_json(const nlohmann::json& json, Qwen4ProfileMode& mode);

}  // namespace corvane
