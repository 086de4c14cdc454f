// What the unit-bundle evidence binding holds a DeepSeek V4.1 artifact to: the V4.1 Flash model,
// its layout, the inference configuration among the verified files and a known release.
#pragma once

#include <vector>

#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "runners/admission/UnitBundleEvidenceBinding.hpp"

namespace corvane {

// V4.1's model, names, layout and inference configuration, and `knownReleases` as the releases a
// run may serve (the built-in ones, DeepSeekV41Release::all(), unless a test names its generated
// artifact's).
UnitBundleEvidenceRules deepSeekV41EvidenceRules(const std::vector<DeepSeekV41Release>& knownReleases);

}  // namespace corvane
