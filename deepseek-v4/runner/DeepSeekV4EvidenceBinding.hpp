// The binding between an artifact's verification evidence and the files a DeepSeek V4 run reads
// first: evidence of the V4 Flash model over a single-source unit bundle at one revision, whose
// index names a configuration and a tokenizer of that very source, with the index, both documents
// and the tokenizer's license among the verified files. The runner checks it before a run starts
// and the workload again when it admits the artifact.
#pragma once

#include "runners/admission/UnitBundleEvidenceBinding.hpp"

namespace corvane {

// V4's model, names and layout; no release list.
UnitBundleEvidenceRules deepSeekV4EvidenceRules();
// Throws RunError (artifactNotReady, or artifactLayoutMismatch for the index's shape or source) at
// the first rule the authority's evidence breaks.
void checkDeepSeekV4EvidenceBinding(const ArtifactRuntimeAuthority& authority);

}  // namespace corvane
