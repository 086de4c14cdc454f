// One terminal conversation with a DeepSeek V4 model: the user's turns and the model's earlier
// replies, rendered as a whole, with the assistant generation prefix, by the V4 no-thinking chat
// template and encoded to prompt ids. The runner keeps no session, so every turn sends the whole
// conversation again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {

class V4ChatConversation {
public:
    // The prompt of the next reply when `userText` is added: every earlier message, then the new
    // user message, then the generation prefix, as ids. Changes nothing. Throws VocabularyError
    // for a text that spells a control token or that the vocabulary cannot encode.
    std::vector<std::int64_t> promptIDsWith(const std::string& userText, const DeepSeekV4Vocabulary& vocabulary) const;

    // Records a completed turn: the user's text and the reply's ids, already cut at the reply's
    // end. The reply is kept as the decoded text of its ordinary ids; control ids are left out, as
    // their contents would be refused when the conversation is sent again.
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs,
                    const DeepSeekV4Vocabulary& vocabulary);

    const std::vector<DeepSeekV4ChatMessage>& messages() const noexcept { return messages_; }
    // The template's prompt for the messages so far plus `next`, with the generation prefix.
    DeepSeekV4NoThinkingChatPrompt promptWith(const DeepSeekV4ChatMessage& next) const;

private:
    std::vector<DeepSeekV4ChatMessage> messages_;
};

// The text of a reply's ordinary ids (below the vocabulary's base token count), decoded together.
std::string v4ReplyHistoryText(const std::vector<std::int64_t>& replyIDs, const DeepSeekV4Vocabulary& vocabulary);

}  // namespace corvane
