// Closing the replies the previous launch cut off, and the sweep of sessions and traces of chats
// that no longer exist.
#include <algorithm>
#include <filesystem>

#include "app/state/AppModel.hpp"
#include "app/state/PrunedFolders.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane {
namespace {

// A chat that ends in a user message never got its reply. An empty chat has nothing to close.
bool recoveryIsCutOff(const Conversation& conversation) {
    return !conversation.messages.empty() && conversation.messages.back().role == Message::Role::user;
}

}  // namespace

// Joins the retired defaults with the minimum of the other policy, so a budget that came from
// either is recognised as one to replace.
std::set<std::uint64_t> AppModel::retiredV41ConversationBudgets(const NewChatDefaultsPolicies& policies) {
    std::set<std::uint64_t> retired = policies.v41RetiredDefaults;
    retired.insert(policies.v41OtherMinimum);
    return retired;
}

// Repairs each stored chat, publishes the list newest first, then sweeps sessions and traces. The
// sweep comes last because it depends on the full set of chats to keep.
void AppModel::recoverInterruptedReplies(SystemTime launchDate) {
    ConversationStore::LoadResult loaded = conversationStore_->loadAll();
    const NewChatDefaultsPolicies policies = defaultsPolicies();
    const std::set<std::uint64_t> retired = retiredV41ConversationBudgets(policies);

    std::vector<Conversation> list;
    list.reserve(loaded.conversations.size());
    for (Conversation& stored : loaded.conversations) {
        // The repair works on a copy, so the stored form is still there to list if saving fails.
        Conversation changed = stored;
        bool didChange = false;
        ConversationSettings& settings = changed.settings;
        // The current minimum may itself be in the retired set; the last test stops such a chat
        // from being saved again at each launch. With 4 and 6 retired and 6 current, a stored 4
        // becomes 6 and a stored 6 stays. updatedAt is not touched, so a budget change alone does
        // not move the chat in the list.
        if (settings.model == ModelID::deepseekV41Flash && retired.count(settings.memoryBudgetBytes) != 0 &&
            settings.memoryBudgetBytes != policies.v41CurrentMinimum) {
            settings.memoryBudgetBytes = policies.v41CurrentMinimum;
            didChange = true;
        }
        if (recoveryIsCutOff(changed)) {
            Message reply;
            reply.id = Uuid::random();
            reply.role = Message::Role::assistant;
            reply.createdAt = launchDate;
            // The closing reply has no text of its own, only the error and failure kind. As an
            // assistant message it also ends the cut-off state, so a saved chat is not closed
            // twice.
            reply.namedError = std::string(interruptedReplyText);
            reply.failure = MessageFailure::interrupted;
            changed.messages.push_back(std::move(reply));
            changed.updatedAt = launchDate;
            didChange = true;
        }
        if (!didChange) {
            list.push_back(std::move(stored));
            continue;
        }
        // A store that is not persistent gets the repair in memory only.
        if (conversationStore_->isPersistent()) {
            try {
                conversationStore_->ensureDirectory();
                conversationStore_->save(changed);
            } catch (const std::exception& error) {
                // One failed save does not stop the others: this chat is listed as it was loaded,
                // without the new budget or reply. A later failure replaces this message.
                conversationWriteError.set("The recovered conversation could not be saved: " +
                                           std::string(error.what()));
                list.push_back(std::move(stored));
                continue;
            }
        }
        list.push_back(std::move(changed));
    }
    // Chats closed above all carry launchDate and so compare equal; the stable sort keeps them in
    // load order.
    std::stable_sort(list.begin(), list.end(), [](const Conversation& left, const Conversation& right) {
        return left.updatedAt > right.updatedAt;
    });
    conversations.set(std::move(list));

    // Copied, not moved, because loaded is handed whole to sessionsToKeep further down.
    std::vector<ConversationStore::LoadFailure> failures = loaded.failures;
    if (loaded.listingFailure) {
        // Nothing is known about which chats exist: no session or trace may be swept as orphaned.
        failures.push_back(ConversationStore::LoadFailure{
            std::filesystem::path(conversationStore_->directory()).filename().string(), *loaded.listingFailure});
        conversationLoadFailures.set(std::move(failures));
        return;
    }
    conversationLoadFailures.set(std::move(failures));

    std::set<Uuid> keeping = ConversationSessionStore::sessionsToKeep(loaded);
    // Conversations in loaded may have been moved from by now, so the ids of the published list
    // are added too. An id missing from this set would have its session and traces removed.
    for (const Conversation& conversation : conversations.get()) keeping.insert(conversation.id);
    conversationSessions_->removeSessions(keeping);
    if (conversationStore_->isPersistent()) {
        // The traces folder is a sibling of the conversation folder, hence parent_path(). Orphans
        // go first, so the redaction has only the kept traces left to work on.
        const std::string traces =
            (std::filesystem::path(conversationStore_->directory()).parent_path() / std::string(runTracesFolderName))
                .string();
        RunTraceRecorder::removeOrphanedTraces(traces, keeping);
        RunTraceRecorder::redactTokenIDs(traces);
    }
}

}  // namespace corvane
