/*
 * Decides whether the identity read from a folder's index belongs to a retained publication. Every
 * lookup rests on the same match: exactly one source repository, with its id compared ignoring
 * case and its revision compared exactly.
 */
#include "verification/publications/RetainedPublicationMatching.hpp"

namespace corvane {

bool RetainedPublicationMatching::matches(const RetainedPublication& publication,
                                          const ArtifactIndexIdentity& identity) {
    if (identity.repositories.size() != 1) return false;
    const ArtifactSourceRepo& source = identity.repositories.front();
    // The revision is tested for presence before it is dereferenced; an index that names no
    // revision matches no publication.
    return equalIgnoringCase(source.repoID, publication.sourceRepository()) && source.revision &&
           *source.revision == publication.sourceRevision();
}

std::optional<RetainedPublication> RetainedPublicationMatching::publication(
    const ModelID& model, const ArtifactIndexIdentity& identity, const std::vector<RetainedPublication>& list) {
    for (const auto& entry : list) {
        if (entry.descriptor().id == model && matches(entry, identity)) return entry;
    }
    return std::nullopt;
}

bool RetainedPublicationMatching::disagrees(const ArtifactIndexIdentity& identity, std::string_view repository,
                                            const std::vector<RetainedPublication>& list) {
    for (const auto& entry : list) {
        // True when just one side holds: the index matches an entry that does not publish this
        // repository, or the reverse. An empty list never disagrees.
        if (matches(entry, identity) != entry.publishes(repository)) return true;
    }
    return false;
}

std::optional<RetainedPublication> RetainedPublicationMatching::retainedPublication(
    const ModelCatalogSnapshot& snapshot, const ModelID& model, const ArtifactIndexIdentity& identity) {
    const auto descriptor = snapshot.descriptor(model);
    if (!descriptor) return std::nullopt;
    auto entry = publication(model, identity, snapshot.retained);
    if (!entry) return std::nullopt;
    // When the catalog's descriptor already points at the entry's published repository, nothing is
    // returned, even though the index matched.
    if (const auto ref = descriptor->source.repoRef();
        ref && equalIgnoringCase(ref->repoID, entry->publishedRepository())) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace corvane
