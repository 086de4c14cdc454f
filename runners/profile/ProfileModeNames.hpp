// The modes of a decode profile, for any enum with the cases off, timed (clock readings only) and
// forced (a phase's arrays evaluated at its mark): their texts "off", "timed" and "forced", the
// reading of a mode from an environment variable, and the check that a profile is not made off.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runners/documents/RawValueNames.hpp"

namespace corvane {

template <typename Mode>
inline constexpr auto profileModeNames =
    rawValueNames<Mode>({{Mode::off, "off"}, {Mode::timed, "timed"}, {Mode::forced, "forced"}});

// Off when `variable` is missing from `environment` or empty, else the mode its value names exactly;
// any other value throws what `refusal(value)` returns.
template <typename Mode, typename Refusal>
Mode profileModeFromEnvironment(const std::map<std::string, std::string>& environment, std::string_view variable,
                                const Refusal& refusal) {
    const auto found = environment.find(std::string(variable));
    if (found == environment.end() || found->second.empty()) return Mode::off;
    if (const auto mode = profileModeNames<Mode>.value(found->second)) return *mode;
    throw refusal(found->second);
}

// Whether a profile of `mode` is forced; std::invalid_argument for off, for which no profile exists.
template <typename Mode>
bool forcedProfile(Mode mode) {
    if (mode == Mode::off) throw std::invalid_argument("a decode profile is timed or forced");
    return mode == Mode::forced;
}

}  // namespace corvane
