// A model family's side of one terminal conversation: the prompt ids of the next reply (the whole
// conversation rendered by the family's chat template), the completed turns kept for later ones,
// the id that ends a reply, the reply's text as its ids arrive, and how the figures read the
// family's runs. The chat's turn loop reads nothing else of a family.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/ChatFigures.hpp"

namespace corvane {

// A reply's text for a terminal while its ids arrive; only whole characters are handed out.
class ChatReplyText {
public:
    virtual ~ChatReplyText() = default;
    // The text that can be shown after this id.
    virtual std::string push(std::int64_t id) = 0;
    // Everything still held back.
    virtual std::string finish() = 0;
};

class ChatDialogue {
public:
    virtual ~ChatDialogue() = default;
    // Ids at or above this are not in the tokenizer's vocabulary.
    virtual std::int64_t vocabularySize() const = 0;
    // The prompt ids of the next reply when `userText` is added; changes nothing. Throws the
    // tokenizer's error for text it refuses (a control token spelt out, text it cannot encode).
    virtual std::vector<std::int64_t> promptIDsWith(const std::string& userText) const = 0;
    // Records a completed turn: the user's text and the reply's ids, already cut at its end.
    virtual void appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) = 0;
    // Whether `id` ends a reply.
    virtual bool isReplyStop(std::int64_t id) const = 0;
    // A fresh text stream for one reply; it may refer to this dialogue, which must outlive it.
    virtual std::unique_ptr<ChatReplyText> replyText() const = 0;
    virtual const ChatRunReading& runReading() const = 0;
};

}  // namespace corvane
