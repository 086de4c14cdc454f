// Deleting a conversation with everything that hangs on it: its run, state a runtime holds for it, its session
// file, run traces, per-chat preparation results and its document; then where the window goes.
#include <filesystem>

#include "app/state/AppModel.hpp"
#include "app/state/PrunedFolders.hpp"

namespace corvane {

std::string AppModel::runTracesFolder() const {
    return (std::filesystem::path(conversationStore().directory()).parent_path() / std::string(runTracesFolderName))
        .string();
}

void AppModel::deleteConversation(const Uuid& id) {
    if (runningConversationID.get() == id) {
        run().stop();
    } else if (runSnapshotConversationID.get() == id) {
        run().reset();
        runSnapshotConversationID.set(std::nullopt);
    }
    conversations.edit(
        [&](std::vector<Conversation>& all) { std::erase_if(all, [&](const Conversation& c) { return c.id == id; }); });
    runtimes().forgetConversation(id.text());
    conversationSessions().remove(id);
    if (conversationStore().isPersistent()) {
        try {
            RunTraceRecorder::removeTraces(runTracesFolder(), id);
        } catch (const std::exception&) {
            // A trace that stays behind is pruned with the folder's oldest later.
        }
    }
    drafts.edit([&](auto& map) { map.erase(id); });
    runPreparationErrors.edit([&](auto& map) { map.erase(id); });
    runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
    preparedWorkingSetReserves.edit([&](auto& map) { map.erase(id); });
    nextTurnReserves_.erase(id);
    budgetPresets_.erase(id);
    if (conversationSizeNotices.get().contains(id)) conversationSizeNotices.edit([&](auto& map) { map.erase(id); });
    try {
        conversationStore().deleteDocument(id);
    } catch (const std::exception& error) {
        conversationWriteError.set(std::string(error.what()));
    }
    if (destination.get().conversationID() == id) {
        const auto& remaining = conversations.get();
        destination.set(remaining.empty() ? Destination::chats() : Destination::conversation(remaining.front().id));
    }
}

}  // namespace corvane
