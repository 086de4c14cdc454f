/*
 * Walks the arguments from the end and stops at the first match, so an earlier occurrence is not
 * consulted when the last lacks a value.
 */
#include "app/probe/LaunchArguments.hpp"

namespace corvane {

std::optional<std::string> launchArgumentValue(std::string_view option, const std::vector<std::string>& arguments) {
    for (std::size_t index = arguments.size(); index-- > 0;) {
        if (arguments[index] != option) continue;
        if (index + 1 == arguments.size() || arguments[index + 1].starts_with('-')) return std::nullopt;
        return arguments[index + 1];
    }
    return std::nullopt;
}

}  // namespace corvane
