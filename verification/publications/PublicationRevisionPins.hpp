// Catalog descriptors re-pinned to the revision a stored verification proved, and a retained
// publication's descriptor at the revision a pass verifies it against. They join the catalog's
// descriptors with verification records and published trees, so they live here.
#pragma once

#include <optional>
#include <vector>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "hub/plans/RepoFile.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane {

// The descriptor re-pinned to the revision a stored verification proved: unchanged unless the
// record's evidence names the descriptor's repository (ignoring case) at another 40-hex commit,
// in which case the evidence's repository spelling and revision are taken.
ModelDescriptor pinnedToVerifiedRevision(const ModelDescriptor& descriptor,
                                         const std::optional<ArtifactVerificationRecord>& record);

// The publication's descriptor re-pinned to the revision the record's evidence proved.
ModelDescriptor retainedDescriptor(const RetainedPublication& publication,
                                   const std::optional<ArtifactVerificationRecord>& record);

// The publication's descriptor at `repository`, with the tree's own totals, when the repository is
// the publication's (ignoring case), the revision a 40-hex commit and the tree's payload files
// have the publication's count and byte total; nothing otherwise.
std::optional<ModelDescriptor> retainedDescriptor(const RetainedPublication& publication,
                                                  const std::vector<RepoFile>& tree,
                                                  const HuggingFaceRepoRef& repository);

}  // namespace corvane
