// The binding between an artifact's verification evidence and the files a run of a unit-bundle
// family reads first: evidence of the family's model over a single-source unit bundle at one
// revision (of a known release, where the family keeps a list), whose index names a configuration
// and a tokenizer of that very source, with the index, both documents, the tokenizer's license and
// the family's further runtime files among the verified files. Decided from the evidence alone:
// nothing is opened.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runs/contract/RunContract.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

struct UnitBundleEvidenceRules {
    ModelID model;
    // The names the refusals use: the model's ("DeepSeek V4 Flash"), the family's ("DeepSeek V4")
    // and its short one ("V4").
    std::string modelName;
    std::string familyTitle;
    std::string familyName;
    ArtifactLayout layout;
    // Verified files the run reads beside the index, the two documents and the license.
    std::vector<std::string> runtimeFiles;
    // Whether (repository, revision) is a release a run may serve; empty: any release.
    std::function<bool(const std::string& repository, const std::string& revision)> knownRelease;
};

// Throws RunError (artifactNotReady, or artifactLayoutMismatch for the index's shape or source) at
// the first rule the authority's evidence breaks.
void checkUnitBundleEvidenceBinding(const ArtifactRuntimeAuthority& authority, const UnitBundleEvidenceRules& rules);

// The request's runtime authority checked as checkRequestedArtifactAuthority does, with its evidence
// bound as above.
void checkRequestedUnitBundle(const RunRequest& request, const UnitBundleEvidenceRules& rules);

}  // namespace corvane
