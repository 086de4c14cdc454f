// The canonical spelling of an artifact root's path, by which verification records, checkpoints
// and discovered artifacts are keyed and compared.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The path made absolute against the working folder and standardised lexically ("." and ".."
// removed, no symbolic link resolved), with "/private/var" folded to "/var": two spellings of one
// root share one key.
std::string canonicalRootPath(std::string_view path);

}  // namespace corvane
