// The check a plan passes against its destination before anything is written for it: the plan
// is consistent, no two of its storage paths (final and part files) can collide on the
// destination's volume, none lies below another, and the destination is the directory the caller
// expects (the registered root, the same directory object). Changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "downloads/anchored/ArtifactAnchoring.hpp"
#include "downloads/validation/CaseSensitivity.hpp"
#include "hub/plans/DownloadPlan.hpp"

namespace corvane {

struct ValidatedPlan {
    std::uint64_t totalBytes = 0;
    // The destination standardised, links kept.
    std::string lexicalRoot;
    // The destination with every link resolved.
    std::string physicalRoot;
    // Absent when the destination does not exist yet.
    std::optional<ArtifactRootIdentity> rootIdentity;
    std::map<std::string, ArtifactPaths> pathsByFile;
};

// The folder path of a destination given as an absolute path or a "file://" URL; any other
// text is refused as "downloadDestination" (the text, "an absolute file URL").
std::string destinationFolderPath(const std::string& destination);

// The device and inode of the directory at `path`, read without following a final link; nothing
// when nothing is there. Other failures are destinationNotWritable; a non-directory is refused as
// "downloadDestination.root" / "a directory".
std::optional<ArtifactRootIdentity> readRootIdentity(const std::string& path);

// Throws DownloadError for the first broken rule.
ValidatedPlan validateDownloadPlan(const DownloadPlan& plan, const std::string& destination,
                                   const std::optional<std::string>& registeredRoot,
                                   const std::optional<ArtifactRootIdentity>& expectedIdentity,
                                   const CaseSensitivityProbe& probe = systemCaseSensitivityProbe());

}  // namespace corvane
