// The rules of the chat list: which untouched chat a new chat reuses and the newest-first order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conversations/documents/Conversation.hpp"

namespace corvane {

// No messages, the untouched title "New chat", not the running chat, and a draft that is blank
// (missing, or only white space and newlines).
bool isReusableNewChat(const Conversation& conversation, const std::map<Uuid, std::string>& drafts,
                       const std::optional<Uuid>& runningConversationID);

// Stable: later `updatedAt` first, equal times keep their order.
void sortNewestFirst(std::vector<Conversation>& conversations);

}  // namespace corvane
