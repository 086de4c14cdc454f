// Creates a model folder and its missing parents for a download: each missing piece made with
// mode 0755 below the one before it, and the model folder itself never reached through a link.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// Nothing on success; otherwise the failure's description (for the user, after the path).
std::optional<std::string> createModelFolder(const std::string& path);

}  // namespace corvane
