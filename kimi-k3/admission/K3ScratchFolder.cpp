/*
 * Passes the three K3 prefixes to the general scratch-folder cleanup; folders under a prefix not
 * listed here stay behind.
 */
#include "kimi-k3/admission/K3ScratchFolder.hpp"

namespace corvane {

std::vector<std::string> removeAbandonedK3ScratchFolders(const std::filesystem::path& parent) {
    return removeAbandonedScratchFolders(
        parent, {K3ScratchFolder::rootedPrefix, K3ScratchFolder::censusPrefix, K3ScratchFolder::translatedPrefix});
}

}  // namespace corvane
