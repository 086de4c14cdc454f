/*
 * Writes a path set out as one text and hashes it.
 */
#include "hub/tree/SiblingsDigest.hpp"

#include "hub/digests/FileDigestComputer.hpp"

namespace corvane {

std::string siblingsDigest(const RepositoryPathSet& paths) {
    std::string buffer(siblingsDigestTag);
    buffer += '\n';
    for (const auto& path : paths.paths()) {
        // The path a/b becomes 3:a/b, so a line feed inside a path cannot pass for a separator.
        buffer += std::to_string(path.size());
        buffer += ':';
        buffer += path;
        buffer += '\n';
    }
    return sha256Hex(std::string_view(buffer));
}

}  // namespace corvane
