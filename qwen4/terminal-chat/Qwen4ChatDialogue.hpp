// The Qwen4 side of a terminal conversation: the prompt rendered by the Qwen4 chat encoding with
// reasoning off, the history keys that let the runner continue a held state, the continuation ids
// of the next user turn, the reply cut at the tokenizer's stop ids and streamed as whole
// characters, and how the figures read a Qwen4 run (no read-wait terms: it sends no pass summaries).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/ChatDialogue.hpp"
#include "qwen4/chat/Qwen4ChatHistory.hpp"
#include "tokenizers/qwen4/Qwen4ChatEncoding.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

namespace corvane {

// How the chat figures read a Qwen4 decode run.
const ChatRunReading& qwen4ChatRunReading();

class Qwen4ChatDialogue final : public ChatDialogue {
public:
    static constexpr Qwen4ReasoningEffort effort = Qwen4ReasoningEffort::off;

    Qwen4ChatDialogue(std::shared_ptr<const Qwen4Tokenizer> tokenizer, std::string conversationID);

    std::int64_t vocabularySize() const override;
    // Also remembers `userText` as the turn the next context() describes.
    std::vector<std::int64_t> promptIDsWith(const std::string& userText) const override;
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) override;
    bool isReplyStop(std::int64_t id) const override;
    std::unique_ptr<ChatReplyText> replyText() const override;
    const ChatRunReading& runReading() const override { return qwen4ChatRunReading(); }

    // The chat context of the turn last asked for by promptIDsWith: the keys of the history before
    // and through its user text, the continuation ids (none on the first turn), and the answer
    // decode the application stores (the ids before the first stop id, decoded).
    Qwen4ChatContext context() const;
    // The answer text of a reply's ids, as appendTurn stores it.
    std::string decodeAnswer(const std::vector<std::int64_t>& ids) const;
    const std::string& historyKey() const noexcept { return historyKey_; }
    const std::vector<Qwen4ChatMessage>& messages() const noexcept { return messages_; }

private:
    std::shared_ptr<const Qwen4Tokenizer> tokenizer_;
    std::string conversationID_;
    std::vector<Qwen4ChatMessage> messages_;
    // The key of the history through the last stored message.
    std::string historyKey_;
    mutable std::string pendingUserText_;
};

}  // namespace corvane
