// The edits of a conversation: each is applied in the list, decides whether the chat's decode
// session file still holds, stamps the chat, writes it and re-sorts the list.
#include <utility>

#include "app/orchestration/ChatSettingsRules.hpp"
#include "app/orchestration/ConversationListRules.hpp"
#include "app/state/AppModel.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {

// The common path for the setters below, so each of them also stamps, saves and re-sorts. An
// unknown id is ignored. The change must not alter the list itself, since the later steps find the
// chat by its index.
void AppModel::updateConversation(const Uuid& id, const std::function<void(Conversation&)>& change) {
    const auto& list = conversations.get();
    const auto found = std::find_if(list.begin(), list.end(), [&](const Conversation& c) { return c.id == id; });
    if (found == list.end()) return;
    const std::size_t index = static_cast<std::size_t>(found - list.begin());
    // A full copy from before the change, needed because invalidatesSession compares the old and
    // new states.
    const Conversation before = *found;
    conversations.edit([&](std::vector<Conversation>& all) { change(all[index]); });
    if (conversations.get()[index].invalidatesSession(before)) conversationSessions().remove(id);
    const SystemTime now = context().now();
    // The stamp is set after the change, so it replaces any updatedAt the change itself wrote, and
    // before the save, so the file carries it.
    conversations.edit([&](std::vector<Conversation>& all) { all[index].updatedAt = now; });
    saveConversation(conversations.get()[index]);
    // Sorting comes last: it can move the chat, after which the index would name another one.
    sortConversations();
}

void AppModel::removeLastReply(const Uuid& id) {
    // Only a reply that ends the chat is removed: when the chat ends with its prompt (a turn that
    // stored no reply), the previous turn's answer stays.
    updateConversation(id, [](Conversation& c) {
        if (!c.messages.empty() && c.messages.back().role == Message::Role::assistant) c.messages.pop_back();
    });
}

// For budgets the user states. followBudgetPreset writes the setting through updateConversation
// instead, because going through here would erase the preset it is following.
void AppModel::setMemoryBudget(std::uint64_t bytes, const Uuid& id) {
    // A budget stated as a figure follows no preset.
    budgetPresets_.erase(id);
    updateConversation(id, [bytes](Conversation& c) { c.settings.memoryBudgetBytes = bytes; });
}

void AppModel::renameConversation(const Uuid& id, std::string_view title) {
    const SystemTime now = context().now();
    updateConversation(id, [&](Conversation& c) { c.rename(title, now); });
}

void AppModel::setDeterministicReadAheadLayers(std::optional<std::int64_t> layers, const Uuid& id) {
    updateConversation(id, [layers](Conversation& c) { c.settings.deterministicReadAheadLayers = layers; });
}

void AppModel::setMaximumNewTokens(std::int64_t tokens, const Uuid& id) {
    updateConversation(id, [tokens](Conversation& c) { c.settings.maximumNewTokens = tokens; });
}

void AppModel::setThinking(bool on, const Uuid& id) {
    updateConversation(id, [on](Conversation& c) { c.settings.reasoningEffort = reasoningEffortText(on); });
}

void AppModel::setExpertReadAhead(std::optional<std::int64_t> depth, const Uuid& id) {
    updateConversation(id, [depth](Conversation& c) { c.settings.expertReadAhead = depth; });
}

void AppModel::setExpertPoolSlots(std::optional<std::int64_t> slots, const Uuid& id) {
    updateConversation(id, [slots](Conversation& c) { c.settings.expertPoolSlots = slots; });
}

// Auto leaves the setting absent, which the budget plan counts as one layer; otherwise an explicit
// 0 is stored. The two are different states, so 0 must not be treated as unset.
void AppModel::resetDeterministicReadAhead(bool toAuto, const Uuid& id) {
    updateConversation(id, [toAuto](Conversation& c) {
        c.settings.deterministicReadAheadLayers = toAuto ? std::nullopt : std::optional<std::int64_t>(0);
    });
}

// Model, budget and knobs change in a single edit, so the session check compares the complete old
// and new settings and the chat is written once. An absent budget keeps the current one.
void AppModel::updateConversationInvalidatingSession(const Uuid& id, const ModelID& model,
                                                     std::optional<std::uint64_t> budgetBytes,
                                                     const RunnerCapabilities& capabilities) {
    updateConversation(id, [&](Conversation& c) {
        c.settings.model = model;
        if (budgetBytes) c.settings.memoryBudgetBytes = *budgetBytes;
        conformSettings(c.settings, capabilities);
    });
}

// Reports through conversationWriteError instead of throwing. The size notice is brought up to
// date after a successful write; when storage is not persistent or the write fails, the previous
// notice stays.
void AppModel::saveConversation(const Conversation& conversation) {
    ConversationStore& store = conversationStore();
    if (!store.isPersistent()) {
        // Without persistent storage nothing is written, and the reason the storage could not be
        // used is shown as the write error.
        conversationWriteError.set(conversationStorageError.get());
        return;
    }
    try {
        store.save(conversation);
        // A write that succeeds clears the error left by an earlier one.
        conversationWriteError.set(std::nullopt);
    } catch (const std::exception& error) {
        conversationWriteError.set(std::string(error.what()));
        return;
    }
    const std::optional<std::uint64_t> written = store.savedDocumentBytes(conversation.id);
    std::optional<std::string> notice;
    if (written && store.isNearCap(*written)) {
        notice = "This chat's file holds " + CVFormat::bytes(*written) + " of the " +
                 CVFormat::bytes(store.documentCapBytes()) +
                 " a chat can keep; older replies' per-pass figures are left out beyond it. Start a new chat to "
                 "keep going.";
    }
    // Skips the edit when the stored notice already matches, both in presence and in text. The
    // order of the tests matters: at() is reached only when a notice is wanted and one is stored,
    // so it cannot throw.
    if (conversationSizeNotices.get().contains(conversation.id) == notice.has_value() &&
        (!notice || conversationSizeNotices.get().at(conversation.id) == *notice))
        return;
    conversationSizeNotices.edit([&](std::map<Uuid, std::string>& notices) {
        if (notice) {
            notices[conversation.id] = *notice;
        } else {
            // The file is no longer near the cap, or its size is unknown, so the old notice is
            // withdrawn.
            notices.erase(conversation.id);
        }
    });
}

void AppModel::sortConversations() {
    conversations.edit([](std::vector<Conversation>& all) { sortNewestFirst(all); });
}

bool AppModel::isReusableNewChat(const Conversation& conversation) const {
    // The namespace qualifier is needed: inside the class the plain name finds this member, which
    // hides the free function.
    return corvane::isReusableNewChat(conversation, drafts.get(), runningConversationID.get());
}

// Returns the first match in list order, or nothing when no chat qualifies.
std::optional<Uuid> AppModel::reusableNewChatID() const {
    for (const Conversation& conversation : conversations.get())
        if (isReusableNewChat(conversation)) return conversation.id;
    return std::nullopt;
}

}  // namespace corvane
