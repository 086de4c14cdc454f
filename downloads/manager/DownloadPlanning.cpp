// Planning a download: the repository's files at the pinned commit, with what its root
// "index.json" claims and how that claim compares with the tree. Reads only the hub.
#include "catalog/snapshot/CatalogError.hpp"
#include "downloads/manager/DownloadManager.hpp"

namespace corvane {

DownloadPlan DownloadManager::makePlan(const ModelDescriptor& model) {
    refuseAfterShutdown();
    if (const auto* local = std::get_if<ModelSource::LocallyBuilt>(&model.source.value)) {
        throw CatalogError(CatalogError::NotDownloadable{model.id, local->tool});
    }
    const HuggingFaceRepoRef repo = *model.source.repoRef();
    const HuggingFaceTreeClient client(services_.transport, services_.endpoint, services_.token);
    RepositoryTree tree = client.fetchTree(repo.repoID, repo.revision);
    if (tree.files.empty()) {
        throw CatalogError(CatalogError::MalformedResponse{repo.repoID + " at " + repo.revision + " lists no files"});
    }
    std::optional<IndexClaim> claim;
    try {
        if (const auto body = client.fetchFile("index.json", repo.repoID, repo.revision)) {
            claim =
                IndexClaim::fromIndexJSON(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        }
    } catch (const std::exception&) {
        claim.reset();
    }
    return DownloadPlan::make(model.id, repo, std::move(tree.files), std::move(claim));
}

}  // namespace corvane
