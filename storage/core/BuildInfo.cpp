/*
 * Supplies the version and revision texts and judges from the revision's form whether the build
 * came from an unmodified commit.
 */
#include "storage/core/BuildInfo.hpp"

namespace corvane::build_config {
// A namespace-scope const is local to its source file by default; extern makes this name refer to
// a definition elsewhere.
extern const char* const gitRevision;
}

namespace corvane::BuildInfo {

std::string_view version() { return "0.1"; }

std::string_view gitRevision() { return build_config::gitRevision; }

std::string versionDescription() { return std::string(version()) + " (" + std::string(gitRevision()) + ")"; }

bool isCleanRevision(std::string_view revision) {
    constexpr std::string_view dirty = "-dirty";
    if (revision == "unknown") return false;
    // The length test comes first because a shorter text would wrap the subtraction.
    return !(revision.size() >= dirty.size() && revision.substr(revision.size() - dirty.size()) == dirty);
}

bool isCleanRevision() { return isCleanRevision(gitRevision()); }

}  // namespace corvane::BuildInfo
