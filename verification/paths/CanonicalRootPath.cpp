#include "verification/paths/CanonicalRootPath.hpp"

#include <filesystem>
#include <system_error>

#include "platform/paths/PathNormaliser.hpp"

namespace corvane {

std::string canonicalRootPath(std::string_view path) {
    std::string absolute(path);
    if (!absolute.starts_with('/')) {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        if (!error) absolute = current.string() + "/" + absolute;
    }
    std::string standardized = normalisePathLexically(absolute);
    constexpr std::string_view privateVar = "/private/var";
    if (standardized == privateVar) return "/var";
    if (standardized.starts_with("/private/var/")) return standardized.substr(8);
    return standardized;
}

}  // namespace corvane
