/*
 * Passes the one vocabulary held by the model to the prompt, the history and the reply text, so
 * that all three read ids the same way.
 */
#include "deepseek-v4/chat/V4ChatDialogue.hpp"

namespace corvane {

std::vector<std::int64_t> V4ChatDialogue::promptIDsWith(const std::string& userText) const {
    return conversation_.promptIDsWith(userText, model_.vocabulary);
}

void V4ChatDialogue::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) {
    conversation_.appendTurn(userText, replyIDs, model_.vocabulary);
}

std::unique_ptr<ChatReplyText> V4ChatDialogue::replyText() const {
    return std::make_unique<V4ReplyText>(model_.vocabulary);
}

}  // namespace corvane
