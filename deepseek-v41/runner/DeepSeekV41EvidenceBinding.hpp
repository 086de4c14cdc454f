// The binding between an artifact's verification evidence and the files a DeepSeek V4.1 run reads
// first: evidence of the V4.1 Flash model over a single-source unit bundle at one revision of a
// known release, whose index names a configuration and a tokenizer of that very source, with the
// index, both documents, the tokenizer's license and the inference configuration among the
// verified files. Decided from the evidence alone: nothing is opened.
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
