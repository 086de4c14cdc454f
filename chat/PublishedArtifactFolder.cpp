/*
 * Lists the candidate roots with the model folder first, then probes each for the marker and
 * returns the first match.
 */
#include "chat/PublishedArtifactFolder.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace corvane {

std::optional<std::string> publishedArtifactFolder(const std::string& modelFolder, std::string_view marker,
                                                   ArtifactMarkerKind kind,
                                                   std::initializer_list<std::string_view> subfolders) {
    const std::filesystem::path model(modelFolder);
    std::vector<std::filesystem::path> roots{model};
    for (const std::string_view subfolder : subfolders) roots.push_back(model / subfolder);
    for (const std::filesystem::path& root : roots) {
        // With an error_code the probes do not throw: a missing or unreadable candidate is passed
        // over and the search goes on.
        std::error_code error;
        const std::filesystem::path entry = root / marker;
        // Both tests follow symbolic links, so a link to a folder matches as a folder.
        if (kind == ArtifactMarkerKind::folder ? std::filesystem::is_directory(entry, error)
                                               : std::filesystem::is_regular_file(entry, error)) {
            return root.string();
        }
    }
    return std::nullopt;
}

}  // namespace corvane
