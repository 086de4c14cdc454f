// What the verifier's two entries share when they build evidence: a close-on-exec duplicate of a
// held folder descriptor, and the evidence of a published tree with its totals and proven files.
#pragma once

#include <string>
#include <vector>

#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"
#include "verification/selection/PublishedTreeSelection.hpp"

namespace corvane {

// Throws ArtifactFilesystemEvidenceError (cannotOpen naming `path`).
OwnedDescriptor duplicateFolderDescriptor(int descriptor, const std::string& path);

// Version 3 evidence; the files are sorted by path.
ArtifactVerificationEvidence treeEvidence(const ModelID& model, const HuggingFaceRepoRef& repository,
                                          const RepositoryTree& published, const std::string& treeIdentity,
                                          const std::string& selectedPlanIdentity, const PublishedTreeTotals& totals,
                                          std::uint64_t selectedBytes, const ArtifactIndexIdentity& index,
                                          const std::optional<ArtifactPersistentVolumeIdentity>& volume,
                                          const ArtifactFilesystemIdentity& root,
                                          std::vector<ArtifactVerifiedFile> files);

}  // namespace corvane
