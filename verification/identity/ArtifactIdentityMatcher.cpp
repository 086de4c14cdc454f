/*
 * Indexes a catalog snapshot by lower-cased repository id and by model id, then answers lookups
 * from those members and fixed tables. match takes the answer of repositoryMatch and applies the
 * coded rule to it. The members are filled in the constructor and only read afterwards, so a later
 * change to the snapshot does not reach them.
 */
#include "verification/identity/ArtifactIdentityMatcher.hpp"

#include "hub/digests/FileDigest.hpp"

namespace corvane {

ArtifactIdentityMatcher::ArtifactIdentityMatcher(const ModelCatalogSnapshot& catalog) {
    for (const auto& model : catalog.models) {
        if (const auto repo = model.source.repoRef()) {
            // When two models publish the same repository, the later one in the catalog wins.
            publishedRepositories_.insert_or_assign(asciiLowercased(repo->repoID), model.id);
        }
        if (model.layout == ArtifactLayout::k3FlagshipLayerStreamsCoded) codedCatalogModels_.insert(model.id);
        catalogModels_.insert(model.id);
    }
}

// Keys must be written in lower case, since repositoryMatch lower-cases the id before looking it
// up.
const std::map<std::string, ModelID>& ArtifactIdentityMatcher::upstreamRepositories() {
    static const std::map<std::string, ModelID> table{
        {"moonshotai/kimi-k3", ModelID{"kimi-k3"}},
        {"deepseek-ai/deepseek-v4-flash-0731", ModelID{"deepseek-v4-flash"}},
        {"deepseek-ai/deepseek-v4.1-flash", ModelID{"deepseek-v41-flash"}},
        {"deepseek-ai/deepseek-v4.1-flash-1017", ModelID{"deepseek-v41-flash"}},
        {"mlx-community/minimax-h3-mlx-8bit", ModelID{"minimax-h3"}},
        {"minimaxai/minimax-h3", ModelID{"minimax-h3"}},
        {"inferencerlabs/minimax-h3-fl2va-mlx-serve-8bit", ModelID{"minimax-h3"}},
        {"lmstudio-community/minimax-h3-turbo", ModelID{"minimax-h3"}},
        {"unsloth/minimax-h3-tae", ModelID{"minimax-h3"}},
    };
    return table;
}

const std::map<std::string, ModelID>& ArtifactIdentityMatcher::catalogGatedUpstreamRepositories() {
    static const std::map<std::string, ModelID> table{
        {"mlx-community/qwen4-35b-a3b-oq4e-mtp", ModelID{"qwen4-35b-a3b"}},
    };
    return table;
}

const std::map<ModelID, ModelID>& ArtifactIdentityMatcher::codedModels() {
    static const std::map<ModelID, ModelID> table{{ModelID{"kimi-k3"}, ModelID{"kimi-k3-coded"}}};
    return table;
}

std::optional<ModelID> ArtifactIdentityMatcher::repositoryMatch(const ArtifactIndexIdentity& identity) const {
    std::vector<std::string> keys;
    keys.reserve(identity.repositories.size());
    for (const auto& repository : identity.repositories) keys.push_back(asciiLowercased(repository.repoID));
    // Each pass covers all the repositories before the next starts, so a published repository
    // listed second beats an upstream one listed first.
    for (const auto& key : keys) {
        if (const auto found = publishedRepositories_.find(key); found != publishedRepositories_.end()) {
            return found->second;
        }
    }
    // A hit here counts even when the catalog does not list the model, unlike in the gated pass
    // below.
    const auto& upstream = upstreamRepositories();
    for (const auto& key : keys) {
        if (const auto found = upstream.find(key); found != upstream.end()) return found->second;
    }
    const auto& gated = catalogGatedUpstreamRepositories();
    for (const auto& key : keys) {
        if (const auto found = gated.find(key); found != gated.end() && catalogModels_.contains(found->second)) {
            return found->second;
        }
    }
    return std::nullopt;
}

std::optional<ModelID> ArtifactIdentityMatcher::match(const ArtifactIndexIdentity& identity) const {
    auto answer = repositoryMatch(identity);
    // An identity that is not coded keeps the repository's answer, even if that model is a coded
    // one.
    if (!identity.isCodedContainer() || !answer) return answer;
    if (codedCatalogModels_.contains(*answer)) return answer;
    const auto& siblings = codedModels();
    // Example: a coded index naming moonshotai/Kimi-K3 resolves to kimi-k3 through the upstream
    // table. It becomes kimi-k3-coded if the catalog lists that model with the coded layout, and
    // otherwise has no match.
    if (const auto sibling = siblings.find(*answer);
        sibling != siblings.end() && codedCatalogModels_.contains(sibling->second)) {
        return sibling->second;
    }
    return std::nullopt;
}

}  // namespace corvane
