#include "deepseek-v4/chat/V4ChatDialogue.hpp"

#include <span>

#include "deepseek-v4/chat/V4ReplyCut.hpp"

namespace corvane {

namespace {

// U+FFFD in UTF-8: what the decode writes for bytes that are not (yet) a whole character.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of `text` without its trailing U+FFFD characters.
std::size_t lengthBeforeTrailingReplacements(std::string_view text) {
    while (text.ends_with(replacementCharacter)) text.remove_suffix(replacementCharacter.size());
    return text.size();
}

}  // namespace

const ChatRunReading& v4ChatRunReading() {
    static const ChatRunReading reading{
        {std::string(RunPhaseTermName::deterministicRead), std::string(RunPhaseTermName::expertIOWait),
         std::string(RunPhaseTermName::outputHeadRead), std::string(RunPhaseTermName::engramPageRead)},
        std::string(ChatPeakSource::sampledOrKernelMark),
        {}};
    return reading;
}

std::string V4ReplyText::push(std::int64_t id) {
    ids_.push_back(id);
    const std::string text = vocabulary_.decode(std::span<const std::int64_t>(ids_));
    const std::size_t ready = lengthBeforeTrailingReplacements(text);
    if (ready <= shownBytes_) return {};
    std::string piece = text.substr(shownBytes_, ready - shownBytes_);
    shownBytes_ = ready;
    return piece;
}

std::string V4ReplyText::finish() {
    const std::string text = vocabulary_.decode(std::span<const std::int64_t>(ids_));
    std::string rest = shownBytes_ < text.size() ? text.substr(shownBytes_) : std::string();
    ids_.clear();
    shownBytes_ = 0;
    return rest;
}

std::vector<std::int64_t> V4ChatDialogue::promptIDsWith(const std::string& userText) const {
    return conversation_.promptIDsWith(userText, model_.vocabulary);
}

void V4ChatDialogue::appendTurn(const std::string& userText, const std::vector<std::int64_t>& replyIDs) {
    conversation_.appendTurn(userText, replyIDs, model_.vocabulary);
}

bool V4ChatDialogue::isReplyStop(std::int64_t id) const { return isV4ReplyStop(id, model_.endOfSentenceID); }

std::unique_ptr<ChatReplyText> V4ChatDialogue::replyText() const {
    return std::make_unique<V4ReplyText>(model_.vocabulary);
}

}  // namespace corvane
