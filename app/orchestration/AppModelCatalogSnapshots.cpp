// The state object's application of a catalog snapshot.
#include <set>

#include "app/families/ProductFamilies.hpp"
#include "app/state/AppModel.hpp"
#include "app/state/CatalogEntries.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"

namespace corvane {

namespace {

// The first descriptor of each model identity, in order.
ModelCatalogSnapshot withoutRepeatedModels(ModelCatalogSnapshot snapshot) {
    std::set<ModelID> seen;
    // insert reports false for an id already seen, so models A, B, A leave the first A and B.
    std::erase_if(snapshot.models,
                  [&](const ModelDescriptor& descriptor) { return !seen.insert(descriptor.id).second; });
    return snapshot;
}

// Keeps a prepared value only while its model's descriptor is the same in both snapshots; a
// changed descriptor makes the value stale, and it has to be prepared again.
template <class Prepared>
Prepared keptPreparations(const Prepared& prepared, const ModelCatalogSnapshot& old, const ModelCatalogSnapshot& next) {
    Prepared kept;
    for (const auto& [model, value] : prepared)
        if (old.descriptor(model) == next.descriptor(model)) kept.emplace(model, value);
    return kept;
}

// The launch default of a model: its required minimum, else its on-record minimum, else its
// working-set floor; 0 when the entry knows no figure.
std::uint64_t catalogDefaultBudgetBytes(const MemoryProfile& profile) {
    // The first figure present wins, not the largest: with no required minimum, 8 GB on record and
    // a floor of 10 GB, the default is 8 GB.
    if (profile.requiredMinimumBudgetBytes) return *profile.requiredMinimumBudgetBytes;
    if (profile.onRecordMinimumBudgetBytes) return *profile.onRecordMinimumBudgetBytes;
    return profile.floorTotalBytes();
}

}  // namespace

// Makes a new catalog current. The order matters: the snapshot is completed first, then stored,
// then passed to jobs, drafts and defaults, and last to the installed models and assessments.
void AppModel::applyCatalogSnapshot(const ModelCatalogSnapshot& incoming) {
    ModelCatalogSnapshot next = pinnedOnly(incoming);
    if (codedDevelopment()) next = codedDevelopment()->applying(next);
    if (qwen4()) next = qwen4()->applying(next);
    if (sampleAdoption_) next = sampleAdoption_->applying(std::move(next));
    // Runs after the overlays, so a model that one of them adds a second time is still reduced to
    // its first descriptor.
    next = withoutRepeatedModels(std::move(next));

    // Copied before the new snapshot is stored, because keptPreparations needs both sides to
    // compare.
    const ModelCatalogSnapshot old = snapshot.get();
    preparedArtifactCensuses.set(keptPreparations(preparedArtifactCensuses.get(), old, next));
    preparedDeepSeekLadders.set(keptPreparations(preparedDeepSeekLadders.get(), old, next));

    snapshot.set(next);
    entries.set(catalogEntries(next, measuredEntries_));
    divergences.set(next.divergences(pinnedOnly(bundledCatalogSnapshot())));

    std::map<ModelID, CatalogEntry> byModel;
    for (const CatalogEntry& entry : entries.get()) byModel.emplace(entry.descriptor.id, entry);
    const auto entryOf = [&](const ModelID& model) -> std::optional<CatalogEntry> {
        if (auto found = byModel.find(model); found != byModel.end()) return found->second;
        return std::nullopt;
    };
    // Running jobs hear of every change; one whose model has left the catalog receives an empty
    // entry.
    for (const auto& [job, controller] : downloadJobs.get())
        if (controller) controller->applyCatalogEntry(entryOf(controller->model));
    // The models are copied out first, as the loop below removes drafts from the very map they
    // come from.
    std::vector<ModelID> draftModels;
    for (const auto& [model, draft] : downloadDrafts.get()) draftModels.push_back(model);
    for (const ModelID& model : draftModels) {
        const auto draft = downloadDrafts.get().at(model);
        if (auto entry = entryOf(model)) {
            if (draft) draft->applyCatalogEntry(entry);
        } else if (draft && draft->isEngaged()) {
            // An engaged draft survives the loss of its entry and is only marked stale, while an
            // idle one is dropped.
            draft->setCatalogEntryIsStale(true);
        } else {
            downloadDrafts.edit([&](auto& drafts) { drafts.erase(model); });
        }
    }

    // Has to follow the storing of the new entries, which may now know a waiting job's model.
    // Adoption removes that model's draft, so drafts are ensured afterwards.
    adoptPendingRestoredDownloads();
    for (const CatalogEntry& entry : std::vector<CatalogEntry>(entries.get())) ensureDownloadDraft(entry.descriptor.id);

    NewChatDefaults budgets = defaults();
    for (const CatalogEntry& entry : entries.get()) {
        const ModelID& model = entry.descriptor.id;
        // A budget already stored is kept, so a new catalog only fills gaps and does not overwrite
        // a choice.
        if (budgets.budgetBytes.contains(model.rawValue)) continue;
        if (productFamilies().plannedOnDial(model)) continue;
        const std::uint64_t budget = catalogDefaultBudgetBytes(entry.memory);
        // An entry without figures (no fixture applied) states no minimum; storing 0 would make
        // every new chat of the model start with a budget nothing can run in.
        if (budget == 0) continue;
        budgets.budgetBytes.emplace(model.rawValue, budget);
    }
    if (budgets != defaults()) setDefaults(std::move(budgets));

    // The catalog is set before the rescan, so the scan works with the new models.
    installed()->setCatalog(next);
    installed()->rescan();
    assessments()->setCatalog(next);
}

}  // namespace corvane
