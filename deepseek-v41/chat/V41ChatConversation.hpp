// One terminal conversation with a DeepSeek V4.1 model: the user's turns and the model's earlier
// replies, rendered as a whole by the V4.1 no-thinking chat template with the assistant generation
// prefix. A reply is kept as the ids the run generated (cut before its end-of-sentence), and those
// ids stand in for its text when the conversation is rendered again: the template's text segments
// are encoded, each reply's ids are placed before the end-of-sentence that closes it. So the next
// prompt begins with exactly the ids the previous run consumed, and the session state that run
// wrote can be continued. Also the session options of the next turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {

struct V41ChatMessage {
    DeepSeekV4ChatRole role = DeepSeekV4ChatRole::user;
    // A user message's text; empty for a reply.
    std::string text;
    // A reply's ids, cut before its end-of-sentence; empty for a user message.
    std::vector<std::int64_t> replyIDs;
    friend bool operator==(const V41ChatMessage&, const V41ChatMessage&) = default;
};

class V41ChatConversation {
public:
    // The prompt of the next reply when `userText` is added: every earlier message, then the new
    // user message, then the generation prefix, as ids. Changes nothing. Throws VocabularyError for
    // a text that spells a control token or that the vocabulary cannot encode.
    std::vector<std::int64_t> promptIDsWith(const std::string& userText, const DeepSeekV4Vocabulary& vocabulary) const;

    // Records a completed turn: the user's text and the reply's ids, already cut at the reply's end.
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs);

    const std::vector<V41ChatMessage>& messages() const noexcept { return messages_; }

    // The ids of `messages` rendered with the generation prefix (which follows only a final user
    // message). Throws VocabularyError as promptIDsWith does.
    static std::vector<std::int64_t> render(std::span<const V41ChatMessage> messages,
                                            const DeepSeekV4Vocabulary& vocabulary);

    // The session options of the next turn, whose prompt `promptIDs` is this conversation plus one
    // user message (promptIDsWith): restore from and write to `sessionFile` once the run lets go of
    // its state; the first turn is the ids of the conversation's first prompt (the whole prompt on
    // the first turn); every later user turn is fed as one block.
    DeepSeekV41SessionOptions sessionOptions(const std::vector<std::int64_t>& promptIDs,
                                             const std::filesystem::path& sessionFile,
                                             const DeepSeekV4Vocabulary& vocabulary) const;

private:
    std::vector<V41ChatMessage> messages_;
};

}  // namespace corvane
