// Whether a model copy on disk is a retained publication, judged by the identity its index
// names. These join the catalog's retained publications with the index identity of this folder,
// so they live here rather than beside the publications.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "catalog/publications/RetainedPublications.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

struct RetainedPublicationMatching {
    // The identity names exactly one source repository, equal to the publication's source
    // repository ignoring case, at exactly its source revision.
    static bool matches(const RetainedPublication& publication, const ArtifactIndexIdentity& identity);

    // The first entry in list order for the model (exact id) that the identity matches.
    static std::optional<RetainedPublication> publication(const ModelID& model, const ArtifactIndexIdentity& identity,
                                                          const std::vector<RetainedPublication>& list);

    // Some entry is matched by the identity but does not publish the repository, or publishes
    // it but is not matched by the identity.
    static bool disagrees(const ArtifactIndexIdentity& identity, std::string_view repository,
                          const std::vector<RetainedPublication>& list);

    // The retained publication that a copy of `model` with `identity` is, on `snapshot`; nothing
    // when the snapshot lacks the model, no entry matches, or the snapshot's own descriptor is
    // published at the entry's repository (the copy is then the current publication).
    static std::optional<RetainedPublication> retainedPublication(const ModelCatalogSnapshot& snapshot,
                                                                  const ModelID& model,
                                                                  const ArtifactIndexIdentity& identity);
};

}  // namespace corvane
