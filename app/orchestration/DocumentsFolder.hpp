// The folder a run works in: the user's Documents folder as the desktop's user-dirs file names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/paths/ApplicationData.hpp"

namespace corvane {

// The value of XDG_DOCUMENTS_DIR in the text of a user-dirs.dirs file: its quoted path with a
// leading "$HOME" replaced by `home`; none when the line is missing, unquoted or relative.
std::optional<std::string> documentsFolderFromUserDirs(std::string_view text, const std::string& home);

// "$XDG_CONFIG_HOME/user-dirs.dirs" (else "$HOME/.config/user-dirs.dirs") names the Documents
// folder; without one, the home folder; "/" when not even HOME is set.
std::string documentsFolder(const EnvironmentLookup& environment = processEnvironment);

}  // namespace corvane
