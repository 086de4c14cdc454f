// Which catalog model an artifact folder belongs to, judged by the repositories its index names:
// first the repositories the catalog publishes, then the model makers' own upstream repositories,
// then community re-publications the catalog lists; an index of coded weights only matches a
// coded catalog model. Built once from a catalog snapshot; never touches the disk.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "catalog/identity/ModelIdentity.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

class ArtifactIdentityMatcher {
public:
    explicit ArtifactIdentityMatcher(const ModelCatalogSnapshot& catalog);

    // The repository match, then the coded rule: a coded identity keeps a coded catalog model,
    // or moves to the model's coded sibling when the catalog lists that one as coded.
    std::optional<ModelID> match(const ArtifactIndexIdentity& identity) const;
    // Three passes over the identity's repositories in stored order, ids lower-cased: catalog
    // publications, upstream repositories, catalog-gated upstream repositories.
    std::optional<ModelID> repositoryMatch(const ArtifactIndexIdentity& identity) const;

    // Lower-cased upstream repository id to model: the makers' repositories (also the hub
    // client's table of known source repositories).
    static const std::map<std::string, ModelID>& upstreamRepositories();
    // Upstream repositories that count only when the catalog lists their model.
    static const std::map<std::string, ModelID>& catalogGatedUpstreamRepositories();
    // Model to its coded sibling.
    static const std::map<ModelID, ModelID>& codedModels();

    const std::unordered_map<std::string, ModelID>& publishedRepositories() const noexcept {
        return publishedRepositories_;
    }
    const std::set<ModelID>& codedCatalogModels() const noexcept { return codedCatalogModels_; }
    const std::set<ModelID>& catalogModels() const noexcept { return catalogModels_; }

private:
    std::unordered_map<std::string, ModelID> publishedRepositories_;
    std::set<ModelID> codedCatalogModels_;
    std::set<ModelID> catalogModels_;
};

}  // namespace corvane
