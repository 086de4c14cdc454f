// The application's data folder (the platform's "Application Support"): $XDG_DATA_HOME, else
// ~/.local/share, with the folder named after the bundle identifier below it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvane {

// Reads one environment variable; absent when unset. Injectable so tests need not touch the
// process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share. Absent when neither
// gives an absolute path (no usable $HOME).
std::optional<std::string> applicationSupportFolder(const EnvironmentLookup& environment = processEnvironment);

// The application's own folder below it: "<Application Support>/oxel.tavernicolan.corvane".
std::optional<std::string> applicationDataFolder(const EnvironmentLookup& environment = processEnvironment);

}  // namespace corvane
