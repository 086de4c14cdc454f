// The K3 side of a terminal conversation: the K3 no-thinking template over the tiktoken
// vocabulary, the reply cut at the end-of-sequence, end-of-message or close control, its text
// streamed as whole characters (ill-formed bytes as U+FFFD, control ids as their names), and how
// the figures read a K3 run (its read waits: dense reads, the read-ahead stager and expert reads;
// its run record's read path and peak).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/ChatDialogue.hpp"
#include "kimi-k3/chat/K3ChatConversation.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"

namespace corvane {

// How the chat figures read a K3 decode run or the checkpoint engine's.
const ChatRunReading& k3ChatRunReading();

class K3ChatDialogue final : public ChatDialogue {
public:
    explicit K3ChatDialogue(TikTokenVocabulary vocabulary) : vocabulary_(std::move(vocabulary)) {}

    std::int64_t vocabularySize() const override { return vocabulary_.vocabularySize(); }
    std::vector<std::int64_t> promptIDsWith(const std::string& userText) const override;
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) override;
    bool isReplyStop(std::int64_t id) const override;
    std::unique_ptr<ChatReplyText> replyText() const override;
    const ChatRunReading& runReading() const override { return k3ChatRunReading(); }

    const TikTokenVocabulary& vocabulary() const noexcept { return vocabulary_; }
    const K3ChatConversation& conversation() const noexcept { return conversation_; }

private:
    TikTokenVocabulary vocabulary_;
    K3ChatConversation conversation_;
};

}  // namespace corvane
