/*
 * Each prompt is the whole stored history plus the new user text, and the history grows only
 * through appendTurn, by one user and reply pair.
 */
#include "kimi-k3/chat/K3ChatConversation.hpp"

#include <span>

namespace corvane {

K3NoThinkingChatPrompt K3ChatConversation::promptWith(const K3ChatMessage& next) const {
    K3NoThinkingChatPrompt prompt;
    prompt.messages = messages_;
    prompt.messages.push_back(next);
    prompt.addAssistantGenerationPrefix = true;
    return prompt;
}

std::vector<std::int64_t> K3ChatConversation::promptIDsWith(const std::string& userText,
                                                            const TikTokenVocabulary& vocabulary) const {
    return promptWith(K3ChatMessage(K3ChatRole::user, userText)).encode(vocabulary);
}

void K3ChatConversation::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs,
                                    const TikTokenVocabulary& vocabulary) {
    K3ChatMessage user(K3ChatRole::user, userText);
    // Decoded before either message is stored, so a throw here leaves no user message without its
    // reply.
    K3ChatMessage reply(K3ChatRole::assistant, k3ReplyHistoryText(replyIDs, vocabulary));
    messages_.push_back(std::move(user));
    messages_.push_back(std::move(reply));
}

std::string k3ReplyHistoryText(const std::vector<std::int64_t>& replyIDs, const TikTokenVocabulary& vocabulary) {
    std::vector<std::int64_t> mergeable;
    mergeable.reserve(replyIDs.size());
    for (const std::int64_t id : replyIDs) {
        // Control ids would decode to their names, and a later prompt refuses text that spells a
        // control token; with 100 mergeable ids, {5, 101, 7} keeps {5, 7}.
        if (id >= 0 && id < vocabulary.baseTokenCount()) mergeable.push_back(id);
    }
    return vocabulary.decode(std::span<const std::int64_t>(mergeable));
}

}  // namespace corvane
