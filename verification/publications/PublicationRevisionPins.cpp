/*
 * Moves a catalog descriptor to another revision of its own repository. The revision comes either
 * from a stored record's evidence or from a listed tree. With a record, each doubt returns the
 * descriptor unchanged; with a tree, the result is optional, so callers must handle nothing.
 */
#include "verification/publications/PublicationRevisionPins.hpp"

#include "catalog/identity/HubReferenceRules.hpp"
#include "hub/listed-trees/ListedTreeDescriptors.hpp"

namespace corvane {

ModelDescriptor pinnedToVerifiedRevision(const ModelDescriptor& descriptor,
                                         const std::optional<ArtifactVerificationRecord>& record) {
    if (!record || !record->evidence) return descriptor;
    const HuggingFaceRepoRef& proved = record->evidence->repository;
    // A record about a different repository must not redirect the descriptor to other files.
    if (!equalIgnoringCase(proved.repoID, descriptor.sourceRepoID())) return descriptor;
    if (!isFortyHexCommit(proved.revision)) return descriptor;
    const auto current = descriptor.source.repoRef();
    // Already at the proved commit: the descriptor keeps its own spelling of the repository id,
    // even where the evidence writes it in another case.
    if (current && current->revision == proved.revision) return descriptor;
    return descriptor.replacingSource(proved.repoID, proved.revision);
}

ModelDescriptor retainedDescriptor(const RetainedPublication& publication,
                                   const std::optional<ArtifactVerificationRecord>& record) {
    return pinnedToVerifiedRevision(publication.descriptor(), record);
}

std::optional<ModelDescriptor> retainedDescriptor(const RetainedPublication& publication,
                                                  const std::vector<RepoFile>& tree,
                                                  const HuggingFaceRepoRef& repository) {
    return pinnedToListedTree(publication.descriptor(), tree, repository.repoID, repository.revision);
}

}  // namespace corvane
