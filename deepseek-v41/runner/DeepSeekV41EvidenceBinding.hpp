// What the unit-bundle evidence binding holds a DeepSeek V4.1 artifact to: the V4.1 Flash model,
// its layout, the inference configuration among the verified files and a known release.
#pragma once

#include <vector>

#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "runners/admission/UnitBundleEvidenceBinding.hpp"

namespace corvane {

// V4.1's model, names, layout and inference configuration, and `knownReleases` as the releases a
// run may serve.
UnitBundleEvidenceRules deepSeekV41EvidenceRules(const std::vector<DeepSeekV41Release>& knownReleases);
// Throws RunError (artifactNotReady, or artifactLayoutMismatch for the index's shape or source) at
// the first rule the authority's evidence breaks. `knownReleases` are the releases a run may serve
// (the built-in ones unless a test names its generated artifact's).
void checkDeepSeekV41EvidenceBinding(const ArtifactRuntimeAuthority& authority,
                                     const std::vector<DeepSeekV41Release>& knownReleases = DeepSeekV41Release::all());

}  // namespace corvane
