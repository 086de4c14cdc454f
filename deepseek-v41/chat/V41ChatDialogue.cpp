/*
 * Passes each dialogue call on to the conversation and adds the model's vocabulary, so prompts,
 * session options and reply text all use one tokenizer. Nothing is cached here; a recorded turn
 * changes only the conversation, and later prompts see it from there.
 */
#include "deepseek-v41/chat/V41ChatDialogue.hpp"

#include "chat/DeepSeekReplyText.hpp"

namespace corvane {

std::vector<std::int64_t> V41ChatDialogue::promptIDsWith(const std::string& userText) const {
    return conversation_.promptIDsWith(userText, model_.vocabulary);
}

void V41ChatDialogue::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) {
    conversation_.appendTurn(userText, replyIDs);
}

std::unique_ptr<ChatReplyText> V41ChatDialogue::replyText() const {
    return std::make_unique<DeepSeekReplyText>(model_.vocabulary);
}

DeepSeekV41SessionOptions V41ChatDialogue::sessionOptions(const std::vector<std::int64_t>& promptIDs,
                                                          const std::filesystem::path& sessionFile) const {
    return conversation_.sessionOptions(promptIDs, sessionFile, model_.vocabulary);
}

}  // namespace corvane
