// What an entry is, in words, for refusals that expected a regular file.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// Why the entry at `path` is not a regular file, examined without following a final link: "is
// missing", "is a symbolic link", "is a folder, not a regular file", "is a FIFO, not a regular
// file", ...; the failed examination's text otherwise. Absent for a regular file.
std::optional<std::string> notARegularFileReason(const std::string& path);

}  // namespace corvane
