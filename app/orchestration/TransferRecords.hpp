// Folder identity for matching transfers with folders, beside the download records of the state.
#pragma once

#include <string>

#include "app/state/DownloadRecords.hpp"

namespace corvane {

// Two folder paths name the same folder when their lexically standardised forms are equal
// ("." and ".." pieces resolved, repeated and trailing "/" dropped; links are not followed).
bool namesSameFolder(const std::string& a, const std::string& b);

}  // namespace corvane
