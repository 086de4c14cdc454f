// The application's view of a model's prompt tokenizer: a conversation's turns encoded with the
// model's chat template, token ids decoded to text, and where the vocabulary came from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "conversations/documents/Message.hpp"

namespace corvane {

// One turn of a prompt as the tokenizer receives it: who spoke, and what. A stored reply also
// carries the ids it was generated as (empty when none were kept).
struct PromptTurn {
    PromptTurn() = default;
    PromptTurn(Message::Role role, std::string text, std::vector<std::int64_t> tokenIDs = {})
        : role(role), text(std::move(text)), tokenIDs(std::move(tokenIDs)) {}

    Message::Role role = Message::Role::user;
    std::string text;
    std::vector<std::int64_t> tokenIDs;
    bool operator==(const PromptTurn&) const = default;
};

class PromptTokenizing {
public:
    virtual ~PromptTokenizing() = default;
    // The turns rendered with the model's chat template, ending with the prompt for the assistant's
    // answer, as token ids. A user turn that spells a control marker may be refused; an assistant
    // turn (text the model wrote) always encodes, and nothing in it becomes a control. May throw.
    virtual std::vector<std::int64_t> encode(const std::vector<PromptTurn>& turns) const = 0;
    // The ids as text; decoding stops before the first terminal token.
    virtual std::string decode(const std::vector<std::int64_t>& tokenIDs) const = 0;
    // One line: which artifact, tokenizer source and digest the vocabulary came from.
    virtual std::string provenance() const = 0;
    virtual bool appliesChatTemplate() const = 0;
};

}  // namespace corvane
