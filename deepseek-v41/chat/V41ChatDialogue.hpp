// The DeepSeek V4.1 side of a terminal conversation: the V4.1 no-thinking template over the
// artifact's vocabulary with the replies' ids kept, the reply cut at end-of-sentence, the reply's
// text as its ids arrive, and how the figures read a V4.1 run (its read waits: dense reads, expert
// reads, the output head's reads and the Engram page reads; a session-state write that failed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "chat/DeepSeekChatDialogue.hpp"
#include "deepseek-v41/chat/V41ChatConversation.hpp"
#include "deepseek-v41/chat/V41ChatModel.hpp"
#include "deepseek-v41/chat/V41SessionSave.hpp"

namespace corvane {

class V41ChatDialogue final : public DeepSeekChatDialogue<V41ChatModel, V41ChatConversation> {
public:
    using DeepSeekChatDialogue::DeepSeekChatDialogue;

    const ChatRunReading& runReading() const override { return v41ChatRunReading(); }

    // The session options of the turn whose prompt is `promptIDs` (see V41ChatConversation).
    DeepSeekV41SessionOptions sessionOptions(const std::vector<std::int64_t>& promptIDs,
                                             const std::filesystem::path& sessionFile) const {
        return conversation_.sessionOptions(promptIDs, sessionFile, model_.vocabulary);
    }
};

}  // namespace corvane
