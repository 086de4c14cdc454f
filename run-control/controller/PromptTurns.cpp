/*
 * Copies stored messages into turns and has the tokenizer encode them together, and words the
 * refusal of an overlong conversation; makePrompt itself checks no length.
 */
#include "run-control/controller/PromptTurns.hpp"

#include <utility>

namespace corvane {

ConversationPrompt makePrompt(const Conversation& conversation, const std::optional<Uuid>& upTo,
                              const PromptTokenizing& tokenizer) {
    ConversationPrompt prompt;
    for (const auto& message : conversation.messages) {
        PromptTurn turn{message.role, message.text, {}};
        // Turns of other roles keep an empty id list, whatever the message holds.
        if (message.role == Message::Role::assistant) turn.tokenIDs = message.tokenIDs;
        prompt.turns.push_back(std::move(turn));
        // Tested after the push, so with messages A, B, C and `upTo` B the turns are A and B; an
        // unmatched id takes them all.
        if (upTo && message.id == *upTo) break;
    }
    prompt.tokenIDs = tokenizer.encode(prompt.turns);
    prompt.provenance = tokenizer.provenance();
    prompt.appliesChatTemplate = tokenizer.appliesChatTemplate();
    return prompt;
}

namespace {

std::string refusalText(const std::string& modelName, std::int64_t promptTokens, std::int64_t ceiling) {
    return "With this message the chat would be " + std::to_string(promptTokens) + " tokens, and " + modelName +
           " reads at most " + std::to_string(ceiling) + " in one conversation. Start a new chat to keep going.";
}

}  // namespace

// The base is initialised before the members, so the text is built from `modelName` before it is
// moved from.
ConversationLengthRefusal::ConversationLengthRefusal(std::string modelName, std::int64_t promptTokens,
                                                     std::int64_t ceiling)
    : std::runtime_error(refusalText(modelName, promptTokens, ceiling)),
      modelName_(std::move(modelName)),
      promptTokens_(promptTokens),
      ceiling_(ceiling) {}

}  // namespace corvane
