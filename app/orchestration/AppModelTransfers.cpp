// The state object's transfers: rows of the downloads list, the controllers of a model, the gate
// on a new download, wired drafts, and forgetting one transfer or every transfer of a removed copy.
#include <set>

#include "app/state/AppModel.hpp"

namespace corvane {

namespace {

// Interrupted, cancelled or failed: the states a transfer may be forgotten in.
bool transferMayBeForgotten(const DownloadController& controller) { return controller.state().hasStoppedShort(); }

// Both the model and the folder must agree. The record's artifact root is tried first, then its
// destination, so a record without a root can still match by destination. A copy with no model
// matches no record.
bool recordNamesCopy(const DownloadJobState& record, const DiscoveredArtifact& copy) {
    if (!copy.model || record.plan.model != *copy.model) return false;
    if (record.artifactRootPath && namesSameFolder(*record.artifactRootPath, copy.rootPath)) return true;
    return namesSameFolder(record.destinationPath, copy.rootPath);
}

}  // namespace

std::vector<TransferPresentation> AppModel::transferPresentations() const {
    // The lookup's entries live until the rows are built.
    const std::vector<CatalogEntry>& catalog = entries.get();
    // Returns pointers into the entries held above, and null for a model the catalog does not
    // list, so the lookup must not be kept beyond this call.
    const CatalogEntryLookup lookup = [&catalog](const ModelID& model) -> const CatalogEntry* {
        for (const CatalogEntry& entry : catalog)
            if (entry.descriptor.id == model) return &entry;
        return nullptr;
    };
    return corvane::transferPresentations(pendingRestoredDownloads.get(), downloadJobs.get(), lookup);
}

std::vector<AppModel::ControllerPointer> AppModel::downloadControllers(const ModelID& model) const {
    return downloadControllersInOrder(downloadJobs.get(), model);
}

// Looks in a fixed order: the selected job if it is still live, the model's first controller, then
// its draft. For example, with job A selected but gone and job B live, B is returned; with neither
// live, the draft is. The result is null when there is no draft either.
AppModel::ControllerPointer AppModel::downloadController(const ModelID& model) const {
    if (auto selected = selectedDownloadJob.get().find(model); selected != selectedDownloadJob.get().end()) {
        if (auto live = downloadJobs.get().find(selected->second); live != downloadJobs.get().end()) return live->second;
    }
    const auto controllers = downloadControllers(model);
    if (!controllers.empty()) return controllers.front();
    if (auto draft = downloadDrafts.get().find(model); draft != downloadDrafts.get().end()) return draft->second;
    return nullptr;
}

// Searches live jobs only. A draft has no entry there until its job is registered.
AppModel::ControllerPointer AppModel::downloadController(const DownloadJobID& job) const {
    if (auto live = downloadJobs.get().find(job); live != downloadJobs.get().end()) return live->second;
    return nullptr;
}

// The selection is filed under the controller's own model, so each model has at most one selected
// job. A job that is not live leaves the selection as it was.
void AppModel::selectTransfer(const DownloadJobID& job) {
    const auto controller = downloadController(job);
    if (!controller) return;
    selectedDownloadJob.edit([&](auto& selected) { selected.insert_or_assign(controller->model, job); });
}

std::optional<std::string> AppModel::downloadsUnavailableReason() const {
    return corvane::downloadsUnavailableReason(isRecoveringDownloads.get(), downloadSetupError.get());
}

std::optional<std::string> AppModel::downloadStartBlocker(const ModelID& model) const {
    return corvane::downloadStartBlocker(model, downloadsUnavailableReason(), localCopyRemovalInFlight.get(),
                                         downloadRecoveryIssues.get(), downloadJobs.get());
}

AppModel::ControllerPointer AppModel::draftForNewDownload(const ModelID& model) {
    // The blocker is checked before an existing draft is looked up, so a blocked model gets null
    // even when it has one.
    if (downloadStartBlocker(model)) return nullptr;
    const auto entry = catalogEntry(model);
    if (!entry) return nullptr;
    // Reusing the held draft keeps one draft per model, so repeated calls give the same
    // controller.
    if (auto draft = downloadDrafts.get().find(model); draft != downloadDrafts.get().end()) return draft->second;
    auto draft = makeDownloadController(*entry);
    downloadDrafts.edit([&](auto& drafts) { drafts.insert_or_assign(model, draft); });
    return draft;
}

namespace {

// Gives a controller the callbacks that carry its progress back to the state object. Both captures
// are weak: the state's holders own the controller and the controller keeps the callback, so
// strong ones would form a cycle and neither would be freed.
void wireDownloadController(AppModel& state, const AppModel::ControllerPointer& controller) {
    std::weak_ptr<AppModel> weakState = state.weak_from_this();
    std::weak_ptr<DownloadController> weakController = controller;
    controller->setOnJobRegistered([weakState, weakController](const DownloadJobID& job) {
        auto self = weakState.lock();
        // This strong pointer keeps the controller alive while it moves between holders. Erasing
        // the draft could otherwise drop its last owner before it is added to the live jobs.
        auto registered = weakController.lock();
        if (!self || !registered) return;
        self->downloadDrafts.edit([&](auto& drafts) { drafts.erase(registered->model); });
        self->downloadJobs.edit([&](auto& jobs) { jobs.insert_or_assign(job, registered); });
        // A newly registered job becomes the model's selection, replacing an earlier one, so
        // downloadController(model) now returns it.
        self->selectedDownloadJob.edit([&](auto& selected) { selected.insert_or_assign(registered->model, job); });
    });
    // Without a saved job store, the verified callback is not set and verified downloads are not
    // registered through it.
    if (!state.downloadStateStore()) return;
    controller->setOnArtifactVerified([weakState](const DownloadJobID& job, const std::string& root,
                                                  const std::optional<DownloadVerificationProof>& proof) {
        if (auto self = weakState.lock()) self->registerVerifiedDownload(job, root, proof);
    });
}

}  // namespace

AppModel::ControllerPointer AppModel::makeDownloadController(const CatalogEntry& entry) {
    auto controller = DownloadController::make(entry, downloadManager(), downloadControllerEnvironment());
    wireDownloadController(*this, controller);
    return controller;
}

// Installs the hooks through which the state object makes drafts and asks whether the downloads
// list has rows.
void AppModel::connectOrchestration() {
    setDraftFactory([](AppModel& state, const ModelID& model) -> ControllerPointer {
        const auto entry = state.catalogEntry(model);
        return entry ? state.makeDownloadController(*entry) : nullptr;
    });
    setHasTransferRows([](const AppModel& state) { return !state.transferPresentations().empty(); });
    // Drafts already held when this runs are wired here; later ones get their callbacks in
    // makeDownloadController.
    for (const auto& [model, draft] : downloadDrafts.get())
        if (draft) wireDownloadController(*this, draft);
}

bool AppModel::canForgetTransfer(const DownloadJobID& job) const {
    const auto controller = downloadController(job);
    return controller && transferMayBeForgotten(*controller);
}

namespace {

// Removes the jobs from the live, pending and issue holders (other issues keep their order).
void forgetTransferHolders(AppModel& state, const std::set<DownloadJobID>& jobs) {
    state.downloadJobs.edit([&](auto& live) {
        for (const auto& job : jobs) live.erase(job);
    });
    state.pendingRestoredDownloads.edit([&](auto& pending) {
        for (const auto& job : jobs) pending.erase(job);
    });
    state.downloadRecoveryIssues.edit([&](auto& issues) {
        std::erase_if(issues, [&](const DownloadRecoveryIssue& issue) { return jobs.contains(issue.job); });
    });
}

// When the model's selection is one of `jobs`, the first remaining controller's job replaces it,
// else the selection goes.
void repairTransferSelection(AppModel& state, const ModelID& model, const std::set<DownloadJobID>& jobs) {
    // Must run after the jobs have left the live holder, since the replacement is taken from
    // there; run earlier, it could select a job being forgotten. With jobs A and B, forgetting the
    // selected A selects B, while forgetting B leaves A selected.
    const auto selected = state.selectedDownloadJob.get().find(model);
    if (selected == state.selectedDownloadJob.get().end() || !jobs.contains(selected->second)) return;
    const auto remaining = state.downloadControllers(model);
    std::optional<DownloadJobID> next;
    if (!remaining.empty()) next = remaining.front()->jobID();
    state.selectedDownloadJob.edit([&](auto& selection) {
        if (next)
            selection.insert_or_assign(model, *next);
        else
            selection.erase(model);
    });
}

}  // namespace

// Returns none on full success. Text means either a refusal, with nothing changed, or a warning
// that the saved record could not be removed although the transfer has left the lists.
std::optional<std::string> AppModel::forgetTransfer(const DownloadJobID& job) {
    const auto controller = downloadController(job);
    if (!controller) return "This transfer is no longer listed.";
    if (!transferMayBeForgotten(*controller))
        return "Only a cancelled, interrupted or failed transfer can be forgotten. This one is " +
               controller->state().statusLine() + ".";
    const ModelID model = controller->model;
    std::optional<std::string> warning;
    if (downloadStateStore()) {
        try {
            downloadStateStore()->remove(job);
        } catch (const std::exception& error) {
            // A failed removal does not stop the rest: the holders are still cleared and the text
            // is handed back at the end.
            warning = "job " + job.text() + ": " + error.what();
        }
    }
    const std::set<DownloadJobID> forgotten{job};
    forgetTransferHolders(*this, forgotten);
    repairTransferSelection(*this, model, forgotten);
    // With its job gone the model may have no controller left, so a draft is ensured for as long
    // as the catalog lists it.
    if (catalogEntry(model)) ensureDownloadDraft(model);
    return warning;
}

// Collects jobs from three places, the saved records, live controllers and restored transfers,
// because a job may appear in only some of them. The set removes duplicates, and the holders are
// then cleared once. Matching goes by model and folder, not by the transfer's state.
std::optional<std::string> AppModel::forgetTransfers(const DiscoveredArtifact& removedCopy) {
    std::set<DownloadJobID> matched;
    std::vector<std::string> failures;
    if (downloadStateStore()) {
        std::vector<DownloadJobState> records;
        bool listed = true;
        try {
            records = downloadStateStore()->loadAll();
        } catch (const std::exception& error) {
            failures = {std::string("saved jobs could not be listed: ") + error.what()};
            // When the records cannot be listed, the live and restored transfers are still
            // matched, and the failure is returned as text.
            listed = false;
        }
        if (listed) {
            for (const auto& record : records) {
                if (!recordNamesCopy(record, removedCopy)) continue;
                // Added before the removal is tried, so a record that cannot be removed still
                // leaves the lists and is named in the result.
                matched.insert(record.job);
                try {
                    downloadStateStore()->remove(record.job);
                } catch (const std::exception& error) {
                    failures.push_back("job " + record.job.text() + ": " + error.what());
                }
            }
        }
    }
    for (const auto& [job, controller] : downloadJobs.get()) {
        // Without a model on the removed copy, none of the three passes can match, and the holders
        // stay untouched.
        if (!controller || !removedCopy.model || controller->model != *removedCopy.model) continue;
        if (controller->destinationPath() && namesSameFolder(*controller->destinationPath(), removedCopy.rootPath))
            matched.insert(job);
    }
    for (const auto& [job, pending] : pendingRestoredDownloads.get())
        if (recordNamesCopy(pending.state, removedCopy)) matched.insert(job);

    if (!matched.empty()) forgetTransferHolders(*this, matched);
    if (removedCopy.model) {
        repairTransferSelection(*this, *removedCopy.model, matched);
        if (catalogEntry(*removedCopy.model)) ensureDownloadDraft(*removedCopy.model);
    }
    if (failures.empty()) return std::nullopt;
    std::string joined;
    // The separator goes before each failure but the first, so two failures read as "first;
    // second".
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
    return joined;
}

}  // namespace corvane
