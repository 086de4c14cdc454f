// Reading a launch option's value from the process's arguments: the last occurrence of the option
// (matched exactly, letter case included) decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The argument after the last occurrence of `option`; none when the option is absent, is the
// last argument, or is followed by an argument that begins with "-".
std::optional<std::string> launchArgumentValue(std::string_view option, const std::vector<std::string>& arguments);

}  // namespace corvane
