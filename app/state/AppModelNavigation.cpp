/*
 * Moves the application between settings, the chat list and single conversations, and keeps the
 * volume list, the download activity flag and the download drafts. The functions share AppModel's
 * state values, reading them with get() and replacing them with set() or edit(). openSettings
 * saves the place it was called from and closeSettings reads it back, while conversation() is the
 * lookup that guards each move to a chat.
 */
#include "app/state/AppModel.hpp"

namespace corvane {

void AppModel::openSettings(SettingsSection section) {
    const Destination current = destination.get();
    // Opening settings again from inside settings must not overwrite the saved place, or closing
    // them would lose the chat to return to.
    if (!current.isSettings()) settingsReturnDestination.set(current);
    settingsSection.set(section);
    destination.set(Destination::settings());
}

void AppModel::closeSettings() {
    const Destination back = settingsReturnDestination.get();
    // The chat is looked up again because it may have gone from the list while settings were open.
    // A saved place that is no conversation also ends at the chat list.
    if (auto id = back.conversationID(); id && conversation(*id)) {
        destination.set(Destination::conversation(*id));
        return;
    }
    destination.set(Destination::chats());
}

void AppModel::openConversation(const Uuid& id) {
    if (conversation(id)) destination.set(Destination::conversation(id));
}

void AppModel::setConversationPanel(std::optional<ConversationPanel> panel) { conversationPanel.set(panel); }

std::optional<Conversation> AppModel::conversation(const Uuid& id) const {
    for (const Conversation& candidate : conversations.get()) {
        if (candidate.id == id) return candidate;
    }
    return std::nullopt;
}

bool AppModel::hasDownloadActivity() const {
    // An installed hasTransferRows_ replaces the look at jobs and pending restores. When it
    // answers false, the checks below still run.
    if (hasTransferRows_) {
        if (hasTransferRows_(*this)) return true;
    } else if (!downloadJobs.get().empty() || !pendingRestoredDownloads.get().empty()) {
        return true;
    }
    if (isRecoveringDownloads.get()) return true;
    if (downloadSetupError.get()) return true;
    if (downloadServiceError.get()) return true;
    if (!downloadRecoveryIssues.get().empty()) return true;
    // A restore that is expected but has not completed counts as activity, even before it has
    // listed a job.
    return restoresPersistedDownloads_ && !isRecoveringDownloads.get() && !didCompleteDownloadRestore.get();
}

void AppModel::refreshVolumes() {
    try {
        std::vector<VolumeDescriptor> listed = storage_->mountedVolumes();
        volumes.set(std::move(listed));
        volumeError.set(std::nullopt);
    } catch (const std::exception& error) {
        // A failed listing empties the list instead of leaving the former volumes beside the
        // error.
        volumes.set({});
        volumeError.set(std::string(error.what()));
    }
}

void AppModel::ensureDownloadDraft(const ModelID& model) {
    if (downloadDrafts.get().count(model) != 0) return;
    // A model that already has a job with a controller gets no draft.
    for (const auto& [job, controller] : downloadJobs.get()) {
        if (controller && controller->model == model) return;
    }
    ControllerPointer draft = draftFactory_ ? draftFactory_(*this, model) : makeDefaultDraft(model);
    // A null draft is not stored, so a later call tries again, for example once the catalog has an
    // entry for the model.
    if (!draft) return;
    downloadDrafts.edit([&](auto& drafts) { drafts.emplace(model, std::move(draft)); });
}

AppModel::ControllerPointer AppModel::makeDefaultDraft(const ModelID& model) {
    for (const CatalogEntry& entry : entries.get()) {
        if (entry.id() == model)
            return DownloadController::make(entry, downloadManager_, downloadControllerEnvironment());
    }
    return nullptr;
}

DownloadControllerEnvironment AppModel::downloadControllerEnvironment() const {
    return DownloadControllerEnvironment{context_.executors, context_.now, context_.volumeName, context_.indexVerdict};
}

}  // namespace corvane
