/*
 * Judges whether the index found in a folder belongs to the wanted repository, from the source
 * repositories the index names. One accepted source is enough; if none is accepted, all the names
 * are returned.
 */
#include "verification/destinations/ArtifactFolderIndexVerdict.hpp"

#include "catalog/publications/RetainedPublications.hpp"
#include "hub/digests/FileDigest.hpp"
#include "verification/identity/ArtifactIdentityMatcher.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"

namespace corvane {

IndexVerdict artifactFolderIndexVerdict(std::string_view indexBytes, std::string_view repository,
                                        const std::optional<ModelID>& model) {
    const auto identity = ArtifactIndexIdentity::parse(indexBytes);
    if (identity.repositories.empty()) return {IndexVerdict::NoClaim{}};
    // Names are compared in lower case, so "Org/Model" and "org/model" count as the same
    // repository.
    const std::string wanted = asciiLowercased(repository);
    const auto& upstream = ArtifactIdentityMatcher::upstreamRepositories();
    for (const auto& source : identity.repositories) {
        const std::string key = asciiLowercased(source.repoID);
        if (key == wanted) return {IndexVerdict::SameArtifact{}};
        // Without a model, only an equal name can match.
        if (!model) continue;
        const auto known = upstream.find(key);
        // A differently named source counts when it is a known upstream of this very model and the
        // retained publications do not disagree.
        if (known != upstream.end() && known->second == *model &&
            !RetainedPublicationMatching::disagrees(identity, repository, RetainedPublications::all())) {
            return {IndexVerdict::SameArtifact{}};
        }
    }
    IndexVerdict::AnotherArtifact other;
    // The names keep the spelling of the index, not the lower-cased form.
    for (const auto& source : identity.repositories) other.names.push_back(source.repoID);
    return {std::move(other)};
}

IndexVerdictRule artifactFolderIndexVerdictRule() { return &artifactFolderIndexVerdict; }

}  // namespace corvane
