/*
 * Decides from the values passed in whether an untouched chat can serve as the next new one, and
 * sorts the chat list in place.
 */
#include "app/orchestration/ConversationListRules.hpp"

#include <algorithm>

#include "platform/text/Graphemes.hpp"

namespace corvane {

bool isReusableNewChat(const Conversation& conversation, const std::map<Uuid, std::string>& drafts,
                       const std::optional<Uuid>& runningConversationID) {
    if (!conversation.messages.empty() || conversation.titleIsCustom) return false;
    if (conversation.title != Conversation::newChatTitle) return false;
    // An empty optional equals no id, so while nothing is running this test rejects no chat.
    if (runningConversationID == conversation.id) return false;
    const auto draft = drafts.find(conversation.id);
    return draft == drafts.end() || trimmedUnicodeWhiteSpace(draft->second).empty();
}

void sortNewestFirst(std::vector<Conversation>& conversations) {
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const Conversation& a, const Conversation& b) { return a.updatedAt > b.updatedAt; });
}

}  // namespace corvane
