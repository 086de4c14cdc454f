// A DeepSeek reply's text for a terminal while its ids arrive (both DeepSeek families share the
// vocabulary): the ids so far are decoded together and the text is handed out up to a trailing
// U+FFFD, which may still be the start of a character that later ids complete. Over a whole reply
// the pieces equal the vocabulary's decode of its ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chat/ChatDialogue.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {

class DeepSeekReplyText final : public ChatReplyText {
public:
    // The vocabulary must outlive this object.
    explicit DeepSeekReplyText(const DeepSeekV4Vocabulary& vocabulary) : vocabulary_(vocabulary) {}

    std::string push(std::int64_t id) override;
    std::string finish() override;

private:
    const DeepSeekV4Vocabulary& vocabulary_;
    std::vector<std::int64_t> ids_;
    std::size_t shownBytes_ = 0;
};

}  // namespace corvane
