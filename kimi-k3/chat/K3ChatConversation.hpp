// One terminal conversation with a K3 model, sent whole every turn (chat/WholeConversation.hpp) by
// the K3 no-thinking chat template. Its prompt throws TinyK3Error (tokenizer) for a text that spells
// a control token or that the vocabulary cannot encode.
#pragma once

#include <cstdint>
#include <vector>

#include "chat/WholeConversation.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"

namespace corvane {

struct K3ConversationTemplate {
    using Role = K3ChatRole;
    using Message = K3ChatMessage;
    using Prompt = K3NoThinkingChatPrompt;
    using Vocabulary = TikTokenVocabulary;

    static std::vector<std::int64_t> encode(const Prompt& prompt, const Vocabulary& vocabulary) {
        return prompt.encode(vocabulary);
    }
};

using K3ChatConversation = WholeConversation<K3ConversationTemplate>;

}  // namespace corvane
