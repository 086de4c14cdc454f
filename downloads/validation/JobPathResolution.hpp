// The final and part path of one planned file of a running job, recomputed before every step that
// touches the file, refused when the destination no longer leads to the job's registered root
// directory object or the path would leave it.
#pragma once

#include <string>

#include "downloads/anchored/ArtifactAnchoring.hpp"

namespace corvane {

// Throws DownloadError (invalidOption or destinationNotWritable); creates nothing.
ArtifactPaths resolveArtifactPaths(const std::string& path, const std::string& destination,
                                   const std::string& artifactRoot, const ArtifactRootIdentity& rootIdentity);

}  // namespace corvane
