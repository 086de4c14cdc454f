// The DeepSeek families' side of a terminal conversation, alike for every DeepSeek family: a model
// read before any weight (its vocabulary and the end-of-sentence id the runner stops on) and the
// family's conversation. The prompt is the conversation's over the model's vocabulary, a reply ends
// at its first end-of-sentence id and its text comes as its ids arrive (DeepSeekReplyText). A family
// says how the figures read its runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat/ChatDialogue.hpp"
#include "chat/DeepSeekReplyText.hpp"

namespace corvane {

// `Model` holds `vocabulary` and `endOfSentenceID`; `Conversation` renders its prompts over that
// vocabulary (promptIDsWith) and records completed turns (appendTurn, given the vocabulary where it
// keeps a reply as text).
template <typename Model, typename Conversation>
class DeepSeekChatDialogue : public ChatDialogue {
public:
    explicit DeepSeekChatDialogue(Model model) : model_(std::move(model)) {}

    std::int64_t vocabularySize() const override { return model_.vocabulary.vocabularySize(); }
    std::vector<std::int64_t> promptIDsWith(const std::string& userText) const override {
        return conversation_.promptIDsWith(userText, model_.vocabulary);
    }
    void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) override {
        if constexpr (requires { conversation_.appendTurn(userText, replyIDs, model_.vocabulary); }) {
            conversation_.appendTurn(userText, replyIDs, model_.vocabulary);
        } else {
            conversation_.appendTurn(userText, replyIDs);
        }
    }
    bool isReplyStop(std::int64_t id) const override { return id == model_.endOfSentenceID; }
    std::unique_ptr<ChatReplyText> replyText() const override {
        return std::make_unique<DeepSeekReplyText>(model_.vocabulary);
    }

    const Model& model() const noexcept { return model_; }
    const Conversation& conversation() const noexcept { return conversation_; }

protected:
    Model model_;
    Conversation conversation_;
};

}  // namespace corvane
