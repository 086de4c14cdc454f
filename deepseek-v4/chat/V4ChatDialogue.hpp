// The DeepSeek V4 side of a terminal conversation: the V4 no-thinking template over the folder's
// vocabulary, the reply cut at end-of-sentence, the reply's text as its ids arrive, and how the
// figures read a V4 run (its read waits: dense reads, expert reads, the output head's reads and
// the hash layers' page reads; its peak: the sampled footprint raised by the kernel's mark).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/ChatDialogue.hpp"
#include "chat/DeepSeekReplyText.hpp"
#include "chat/DeepSeekRunReading.hpp"
#include "deepseek-v4/chat/V4ChatConversation.hpp"
#include "deepseek-v4/chat/V4ChatModel.hpp"

namespace corvane {

// A V4 reply's text while its ids arrive (the DeepSeek families' shared reply text).
using V4ReplyText = DeepSeekReplyText;

class V4ChatDialogue final : public ChatDialogue {
public:
    explicit V4ChatDialogue(V4ChatModel model) : model_(std::move(model)) {}

    std::int64_t vocabularySize() const override { return model_.vocabulary.vocabularySize(); }
    std::vector<std::int64_t> promptIDsWith(const std::string& userText) const override;
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) override;
    // A reply ends at its first end-of-sentence id, the configuration's eos the runner stops on.
    bool isReplyStop(std::int64_t id) const override { return id == model_.endOfSentenceID; }
    std::unique_ptr<ChatReplyText> replyText() const override;
    const ChatRunReading& runReading() const override { return deepSeekChatRunReading(); }

    const V4ChatModel& model() const noexcept { return model_; }
    const V4ChatConversation& conversation() const noexcept { return conversation_; }

private:
    V4ChatModel model_;
    V4ChatConversation conversation_;
};

}  // namespace corvane
