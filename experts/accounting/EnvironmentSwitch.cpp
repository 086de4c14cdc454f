/*
 * Looks up a switch in a map and trims its value; processEntry() wraps one real environment
 * variable as such a map, so both sources take the same path.
 */
#include "experts/accounting/EnvironmentSwitch.hpp"

#include <cstdlib>

namespace corvane::environmentSwitch {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    // For " on\t", first is 1 and last is 2, so two characters are kept.
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> trimmedValue(const std::map<std::string, std::string>& environment, std::string_view key) {
    const auto found = environment.find(std::string(key));
    if (found == environment.end()) return std::nullopt;
    return trimmed(found->second);
}

std::map<std::string, std::string> processEntry(std::string_view key) {
    const std::string name(key);
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): read once per process
    if (value == nullptr) return {};
    return {{name, value}};
}

}  // namespace corvane::environmentSwitch
