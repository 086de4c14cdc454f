// One terminal conversation whose runner keeps no session, so every turn sends the whole
// conversation again: the user's turns and the model's earlier replies, rendered as a whole, with
// the assistant generation prefix, by a family's chat template and encoded to prompt ids. A reply
// is kept as the text of its ordinary ids (below the vocabulary's base token count), decoded
// together; a control id is left out, as its name would be refused as a control marker when the
// conversation is sent again. The family names its template's role, message, prompt and vocabulary
// types and how a prompt is encoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// The text of a reply's ordinary ids (below the vocabulary's base token count), decoded together.
template <typename Vocabulary>
std::string ordinaryReplyText(const std::vector<std::int64_t>& replyIDs, const Vocabulary& vocabulary) {
    std::vector<std::int64_t> ordinary;
    ordinary.reserve(replyIDs.size());
    for (const std::int64_t id : replyIDs) {
        if (id >= 0 && id < vocabulary.baseTokenCount()) ordinary.push_back(id);
    }
    return vocabulary.decode(std::span<const std::int64_t>(ordinary));
}

template <typename Template>
class WholeConversation {
public:
    using Role = typename Template::Role;
    using Message = typename Template::Message;
    using Prompt = typename Template::Prompt;
    using Vocabulary = typename Template::Vocabulary;

    // The prompt of the next reply when `userText` is added: every earlier message, then the new
    // user message, then the generation prefix, as ids. Changes nothing. Throws the template's
    // error for a text that spells a control token or that the vocabulary cannot encode.
    std::vector<std::int64_t> promptIDsWith(const std::string& userText, const Vocabulary& vocabulary) const {
        return Template::encode(promptWith(Message{Role::user, userText}), vocabulary);
    }

    // Records a completed turn: the user's text and the reply's ids, already cut at the reply's
    // end; the reply is kept as the text of its ordinary ids.
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs,
                    const Vocabulary& vocabulary) {
        Message user{Role::user, userText};
        Message reply{Role::assistant, ordinaryReplyText(replyIDs, vocabulary)};
        messages_.push_back(std::move(user));
        messages_.push_back(std::move(reply));
    }

    const std::vector<Message>& messages() const noexcept { return messages_; }
    // The template's prompt for the messages so far plus `next`, with the generation prefix.
    Prompt promptWith(const Message& next) const {
        Prompt prompt;
        prompt.messages = messages_;
        prompt.messages.push_back(next);
        prompt.addAssistantGenerationPrefix = true;
        return prompt;
    }

private:
    std::vector<Message> messages_;
};

}  // namespace corvane
