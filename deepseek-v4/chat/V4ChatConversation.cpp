/*
 * Builds each turn's prompt from the stored messages and turns a finished reply back into text for
 * the turns after it. Building a prompt is const and works on a copy of the history; only
 * appendTurn grows it, so a prompt that fails to render leaves the conversation as it was.
 */
#include "deepseek-v4/chat/V4ChatConversation.hpp"

#include <span>

namespace corvane {

DeepSeekV4NoThinkingChatPrompt V4ChatConversation::promptWith(const DeepSeekV4ChatMessage& next) const {
    DeepSeekV4NoThinkingChatPrompt prompt;
    prompt.messages = messages_;
    prompt.messages.push_back(next);
    prompt.addAssistantGenerationPrefix = true;
    return prompt;
}

std::vector<std::int64_t> V4ChatConversation::promptIDsWith(const std::string& userText,
                                                            const DeepSeekV4Vocabulary& vocabulary) const {
    return DeepSeekV4ChatTemplate::render(promptWith({DeepSeekV4ChatRole::user, userText}), vocabulary);
}

void V4ChatConversation::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs,
                                    const DeepSeekV4Vocabulary& vocabulary) {
    messages_.push_back({DeepSeekV4ChatRole::user, userText});
    messages_.push_back({DeepSeekV4ChatRole::assistant, v4ReplyHistoryText(replyIDs, vocabulary)});
}

std::string v4ReplyHistoryText(const std::vector<std::int64_t>& replyIDs, const DeepSeekV4Vocabulary& vocabulary) {
    std::vector<std::int64_t> ordinary;
    ordinary.reserve(replyIDs.size());
    for (const std::int64_t id : replyIDs) {
        // Control ids and ids past the base range are dropped, as are negative ones: with a base
        // count of 256, {5, 300, 7} decodes as {5, 7}.
        if (id >= 0 && id < vocabulary.baseTokenCount()) ordinary.push_back(id);
    }
    return vocabulary.decode(std::span<const std::int64_t>(ordinary));
}

}  // namespace corvane
