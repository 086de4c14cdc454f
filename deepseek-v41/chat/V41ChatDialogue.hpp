// The DeepSeek V4.1 side of a terminal conversation: the V4.1 no-thinking template over the
// artifact's vocabulary with the replies' ids kept, the reply cut at end-of-sentence, the reply's
// text as its ids arrive, and how the figures read a V4.1 run (its read waits: dense reads, expert
// reads, the output head's reads and the Engram page reads; a session-state write that failed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/ChatDialogue.hpp"
#include "deepseek-v41/chat/V41ChatConversation.hpp"
#include "deepseek-v41/chat/V41ChatModel.hpp"
#include "deepseek-v41/chat/V41SessionSave.hpp"

namespace corvane {

class V41ChatDialogue final : public ChatDialogue {
public:
    explicit V41ChatDialogue(V41ChatModel model) : model_(std::move(model)) {}

    std::int64_t vocabularySize() const override { return model_.vocabulary.vocabularySize(); }
    std::vector<std::int64_t> promptIDsWith(const std::string& userText) const override;
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) override;
    bool isReplyStop(std::int64_t id) const override { return id == model_.endOfSentenceID; }
    std::unique_ptr<ChatReplyText> replyText() const override;
    const ChatRunReading& runReading() const override { return v41ChatRunReading(); }

    // The session options of the turn whose prompt is `promptIDs` (see V41ChatConversation).
    DeepSeekV41SessionOptions sessionOptions(const std::vector<std::int64_t>& promptIDs,
                                             const std::filesystem::path& sessionFile) const;

    const V41ChatModel& model() const noexcept { return model_; }
    const V41ChatConversation& conversation() const noexcept { return conversation_; }

private:
    V41ChatModel model_;
    V41ChatConversation conversation_;
};

}  // namespace corvane
