/*
 * Builds folder paths as text from environment variables read through the given lookup; neither
 * folder function touches the disk, and a missing support folder makes the data folder absent too.
 */
#include "platform/paths/ApplicationData.hpp"

#include <cstdlib>

#include "platform/defaults/FileUserDefaults.hpp"

namespace corvane {

std::optional<std::string> processEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> applicationSupportFolder(const EnvironmentLookup& environment) {
    // A relative XDG_DATA_HOME is ignored, as desktops do: it would name a folder below whatever
    // directory the process happens to start in.
    if (const auto data = environment("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') return *data;
    const auto home = environment("HOME");
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    std::string base = *home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // A home of "/" becomes empty, so the join gives "/.local/share" and not "//.local/share".
    if (base == "/") base.clear();
    return base + "/.local/share";
}

std::optional<std::string> applicationDataFolder(const EnvironmentLookup& environment) {
    // XDG_DATA_HOME comes back unchanged, so slashes at its end are trimmed here: "/data//"
    // becomes "/data" before the identifier is joined on.
    auto support = applicationSupportFolder(environment);
    if (!support) return std::nullopt;
    while (support->size() > 1 && support->back() == '/') support->pop_back();
    if (*support == "/") support->clear();
    return *support + "/" + std::string(kBundleIdentifier);
}

}  // namespace corvane
