// One terminal conversation with a DeepSeek V4 model, sent whole every turn
// (chat/WholeConversation.hpp) by the V4 no-thinking chat template. Its prompt throws
// VocabularyError for a text that spells a control token or that the vocabulary cannot encode.
#pragma once

#include <cstdint>
#include <vector>

#include "chat/WholeConversation.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {

struct V4ConversationTemplate {
    using Role = DeepSeekV4ChatRole;
    using Message = DeepSeekV4ChatMessage;
    using Prompt = DeepSeekV4NoThinkingChatPrompt;
    using Vocabulary = DeepSeekV4Vocabulary;

    static std::vector<std::int64_t> encode(const Prompt& prompt, const Vocabulary& vocabulary) {
        return DeepSeekV4ChatTemplate::render(prompt, vocabulary);
    }
};

using V4ChatConversation = WholeConversation<V4ConversationTemplate>;

}  // namespace corvane
