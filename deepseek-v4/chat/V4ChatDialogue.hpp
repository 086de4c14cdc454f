// The DeepSeek V4 side of a terminal conversation: the V4 no-thinking template over the folder's
// vocabulary, the reply cut at end-of-sentence, the reply's text as its ids arrive, and how the
// figures read a V4 run (its read waits: dense reads, expert reads, the output head's reads and
// the hash layers' page reads; its peak: the sampled footprint raised by the kernel's mark).
#pragma once

#include "chat/DeepSeekChatDialogue.hpp"
#include "chat/DeepSeekRunReading.hpp"
#include "deepseek-v4/chat/V4ChatConversation.hpp"
#include "deepseek-v4/chat/V4ChatModel.hpp"

namespace corvane {

class V4ChatDialogue final : public DeepSeekChatDialogue<V4ChatModel, V4ChatConversation> {
public:
    using DeepSeekChatDialogue::DeepSeekChatDialogue;

    const ChatRunReading& runReading() const override { return deepSeekChatRunReading(); }
};

}  // namespace corvane
