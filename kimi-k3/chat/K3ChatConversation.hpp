// One terminal conversation with a K3 model: the user's turns and the model's earlier replies,
// rendered as a whole, with the assistant generation prefix, by the K3 no-thinking chat template
// and encoded to prompt ids. The runner keeps no session, so every turn sends the whole
// conversation again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizers/k3/K3ChatTemplate.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"

namespace corvane {

class K3ChatConversation {
public:
    // The prompt of the next reply when `userText` is added: every earlier message, then the new
    // user message, then the generation prefix, as ids. Changes nothing. Throws TinyK3Error
    // (tokenizer) for a text that spells a control token or that the vocabulary cannot encode.
    std::vector<std::int64_t> promptIDsWith(const std::string& userText, const TikTokenVocabulary& vocabulary) const;

    // Records a completed turn: the user's text and the reply's ids, already cut at the reply's
    // end. The reply is kept as the text of its mergeable ids; a control id in it is left out, as
    // its name would be refused as a control marker when the conversation is sent again.
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs,
                    const TikTokenVocabulary& vocabulary);

    const std::vector<K3ChatMessage>& messages() const noexcept { return messages_; }
    // The template's prompt for the messages so far plus `next`, with the generation prefix.
    K3NoThinkingChatPrompt promptWith(const K3ChatMessage& next) const;

private:
    std::vector<K3ChatMessage> messages_;
};

// The text of a reply's mergeable ids, decoded together; control ids are left out.
std::string k3ReplyHistoryText(const std::vector<std::int64_t>& replyIDs, const TikTokenVocabulary& vocabulary);

}  // namespace corvane
