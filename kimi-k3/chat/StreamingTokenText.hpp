// Token text for a terminal while the tokens arrive: the bytes of consecutive mergeable ids are
// gathered and only whole UTF-8 characters are handed out, so a character split across tokens is
// printed once it is complete. What is handed out over a whole reply equals the vocabulary's
// decode of the same ids: ill-formed bytes become U+FFFD and control ids their names.
#pragma once

#include <cstdint>
#include <string>

#include "chat/ChatDialogue.hpp"
#include "chat/Utf8HoldBack.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"

namespace corvane {

class StreamingTokenText final : public ChatReplyText {
public:
    // The vocabulary must outlive this object.
    explicit StreamingTokenText(const TikTokenVocabulary& vocabulary) : vocabulary_(vocabulary) {}

    // The text that can be shown after this id; an incomplete character at the end is held back.
    std::string push(std::int64_t id) override;
    // Everything still held back (an incomplete character becomes U+FFFD); the object starts afresh.
    std::string finish() override;
    // Bytes held back right now.
    std::size_t pendingByteCount() const noexcept { return pending_.size(); }

private:
    const TikTokenVocabulary& vocabulary_;
    std::string pending_;
};

}  // namespace corvane
