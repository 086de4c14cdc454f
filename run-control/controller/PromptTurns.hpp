// A chat turn's prompt: the stored conversation (up to a message, or whole) as prompt turns encoded
// by the prepared model's tokenizer, and the refusal of a conversation longer than the model reads.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversations/documents/Conversation.hpp"
#include "platform/text/Uuid.hpp"
#include "run-control/controller/PromptTokenizing.hpp"

namespace corvane {

struct ConversationPrompt {
    std::vector<PromptTurn> turns;
    std::vector<std::int64_t> tokenIDs;
    std::string provenance;
    bool appliesChatTemplate = false;
};

// Every message in stored order as a turn (nothing filtered), stopping right after the message
// `upTo` when one has that id; encoded by `tokenizer`, whose errors reach the caller unchanged.
ConversationPrompt makePrompt(const Conversation& conversation, const std::optional<Uuid>& upTo,
                              const PromptTokenizing& tokenizer);

// Thrown by the turn preparation when the conversation with the new message needs more prompt
// tokens than the prepared runtime accepts.
class ConversationLengthRefusal : public std::runtime_error {
public:
    ConversationLengthRefusal(std::string modelName, std::int64_t promptTokens, std::int64_t ceiling);

    const std::string& modelName() const noexcept { return modelName_; }
    std::int64_t promptTokens() const noexcept { return promptTokens_; }
    std::int64_t ceiling() const noexcept { return ceiling_; }
    // "With this message the chat would be <n> tokens, and <model> reads at most <ceiling> in one
    // conversation. Start a new chat to keep going."; also what().
    std::string message() const { return what(); }

    bool operator==(const ConversationLengthRefusal& other) const {
        return modelName_ == other.modelName_ && promptTokens_ == other.promptTokens_ && ceiling_ == other.ceiling_;
    }

private:
    std::string modelName_;
    std::int64_t promptTokens_;
    std::int64_t ceiling_;
};

}  // namespace corvane
