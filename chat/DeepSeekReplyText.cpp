#include "chat/DeepSeekReplyText.hpp"

#include <span>
#include <string_view>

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

std::string DeepSeekReplyText::push(std::int64_t id) {
    ids_.push_back(id);
    const std::string text = vocabulary_.decode(std::span<const std::int64_t>(ids_));
    const std::size_t ready = lengthBeforeTrailingReplacements(text);
    if (ready <= shownBytes_) return {};
    std::string piece = text.substr(shownBytes_, ready - shownBytes_);
    shownBytes_ = ready;
    return piece;
}

std::string DeepSeekReplyText::finish() {
    const std::string text = vocabulary_.decode(std::span<const std::int64_t>(ids_));
    std::string rest = shownBytes_ < text.size() ? text.substr(shownBytes_) : std::string();
    ids_.clear();
    shownBytes_ = 0;
    return rest;
}

}  // namespace corvane
