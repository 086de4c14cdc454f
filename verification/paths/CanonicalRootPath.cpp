/*
 * Standardises the path first, so the prefix tests see no "." or ".." parts.
 */
#include "verification/paths/CanonicalRootPath.hpp"

#include "verification/filesystem/AnchoredOpen.hpp"

namespace corvane {

std::string canonicalRootPath(std::string_view path) {
    std::string standardized = standardisedFolderPath(std::string(path));
    constexpr std::string_view privateVar = "/private/var";
    if (standardized == privateVar) return "/var";
    // Drops the eight characters of "/private": "/private/var/a" becomes "/var/a", while
    // "/private/variant" stays.
    if (standardized.starts_with("/private/var/")) return standardized.substr(8);
    return standardized;
}

}  // namespace corvane
