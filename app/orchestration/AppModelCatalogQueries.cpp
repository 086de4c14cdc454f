// The state object's catalog queries and the end of a published-model load.
#include <set>

#include "app/orchestration/CatalogQueries.hpp"
#include "app/state/AppModel.hpp"

namespace corvane {

PlatformFitness AppModel::platformFitness(const ModelDescriptor& descriptor) const {
    // A model without a runtime is still judged, with null in place of its capabilities.
    const ModelRuntime* runtime = runtimes().runtime(descriptor.id);
    return runtimeFitness(descriptor, runtime ? &runtime->capabilities : nullptr, device());
}

bool AppModel::isCatalogLoading() const {
    // Loading ends with whichever comes first: a visual review notice, a completed published-model
    // load or a catalog error.
    return !visualReviewNotice.get() && !hasCompletedPublishedModelLoad.get() && !catalogError.get();
}

std::vector<CatalogEntry> AppModel::sortedEntries() const {
    return catalogSort.get() == CatalogSort::name ? entriesSortedByName(entries.get())
                                                  : entriesSortedBySize(entries.get());
}

std::vector<CatalogEntry> AppModel::localModelEntries() const {
    // A set, so a model with copies in several locations counts once; artifacts that name no model
    // are passed over.
    std::set<ModelID> local;
    for (const auto& scan : installed()->report().locations)
        for (const auto& artifact : scan.artifacts)
            if (artifact.model) local.insert(*artifact.model);
    // Starting from the sorted entries keeps the user's chosen order. It also means that a local
    // copy whose model has no catalog entry is not listed.
    auto sorted = sortedEntries();
    std::erase_if(sorted, [&](const CatalogEntry& entry) { return !local.contains(entry.descriptor.id); });
    return sorted;
}

std::vector<PublishedModelReference> AppModel::sortedPublishedModels() const {
    return publishedModelsInDisplayOrder(publishedModels.get(), publishedModelsOrigin.get(),
                                         visualReviewNotice.get().has_value());
}

std::optional<CatalogEntry> AppModel::catalogEntry(const PublishedModelReference& published) const {
    const auto entry = catalogEntry(published.id);
    // An equal id alone is not enough; the entry must also match the publication. The match is
    // returned as a copy, since it may point into the local entry.
    if (const CatalogEntry* matching = entryMatchingPublication(entry ? &*entry : nullptr, published)) return *matching;
    return std::nullopt;
}

bool AppModel::descriptorUnchanged(const ModelID& model, const ModelCatalogSnapshot& other) const {
    // The namespace is needed: inside the class the bare name finds this member, which hides the
    // free function.
    return corvane::descriptorUnchanged(model, snapshot.get(), other);
}

void AppModel::finishPublishedModelLoad() {
    // Cleared before completion is marked, so the two flags never read as completed and still
    // refreshing at once through this call.
    isRefreshingPublishedModels.set(false);
    hasCompletedPublishedModelLoad.set(true);
}

}  // namespace corvane
