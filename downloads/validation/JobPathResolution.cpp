/*
 * Recomputes where a planned file and its part file lie, but only after proving that the
 * destination still leads to the registered root. The resolved path is compared as text first,
 * then the directory itself by device and inode.
 */
#include "downloads/validation/JobPathResolution.hpp"

#include "downloads/anchored/Refusals.hpp"
#include "downloads/validation/PlanValidation.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "platform/paths/RepositoryPath.hpp"

namespace corvane {

ArtifactPaths resolveArtifactPaths(const std::string& path, const std::string& destination,
                                   const std::string& artifactRoot, const ArtifactRootIdentity& rootIdentity) {
    if (!isCanonicalRepositoryPath(path)) {
        refuseOption("downloadPlan.path", path, "a canonical repository-relative path");
    }
    const std::string lexical = standardisedPath(destinationFolderPath(destination));
    const std::string physical = physicalPath(lexical);
    const std::string root = standardisedPath(artifactRoot);
    if (physical != root) {
        refuseOption("downloadDestination.root", physical, "the registered artifact root (" + root + ")");
    }
    const auto identity = readRootIdentity(physical);
    // Another directory put at the same path passes the text comparison but not this one. A
    // directory that has disappeared is refused here too.
    if (!identity || *identity != rootIdentity) {
        refuseOption("downloadDestination.root", physical, "the directory object registered for this job");
    }
    return ArtifactPaths{containedLeafURL(path, lexical, physical, false),
                         containedLeafURL(path + std::string(partFileSuffix), lexical, physical, true)};
}

}  // namespace corvane
