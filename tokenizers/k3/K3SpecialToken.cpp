/*
 * Ties a control token's slot number to its written text and finds such texts inside a string.
 * Both k3SpecialToken and isControlText walk allK3SpecialTokens, so an enumerator left out of that
 * array would be found neither by slot nor by spelling. firstK3ControlMarker cuts out candidate
 * spans and lets isControlText decide on each.
 */
#include "tokenizers/k3/K3SpecialToken.hpp"

#include <algorithm>

namespace corvane {

std::string_view text(K3SpecialToken token) noexcept {
    switch (token) {
        case K3SpecialToken::beginningOfSequence:
            return "[BOS]";
        case K3SpecialToken::endOfSequence:
            return "[EOS]";
        case K3SpecialToken::endOfMessage:
            return "<|end_of_msg|>";
        case K3SpecialToken::open:
            return "<|open|>";
        case K3SpecialToken::close:
            return "<|close|>";
        case K3SpecialToken::separator:
            return "<|sep|>";
        case K3SpecialToken::startHeader:
            return "[start_header_id]";
        case K3SpecialToken::endHeader:
            return "[end_header_id]";
        case K3SpecialToken::endOfTurn:
            return "[EOT]";
        case K3SpecialToken::mediaBegin:
            return "<|media_begin|>";
        case K3SpecialToken::mediaContent:
            return "<|media_content|>";
        case K3SpecialToken::mediaEnd:
            return "<|media_end|>";
        case K3SpecialToken::mediaPad:
            return "<|media_pad|>";
        case K3SpecialToken::osAgentMode:
            return "<osagent_mode>";
        case K3SpecialToken::unknown:
            return "[UNK]";
        case K3SpecialToken::padding:
            return "[PAD]";
    }
    // Reached by a value cast from a slot without an enumerator, which gets an empty text.
    return {};
}

std::optional<K3SpecialToken> k3SpecialToken(std::int64_t rawValue) noexcept {
    for (const auto token : allK3SpecialTokens) {
        // The qualifier is needed because the parameter hides the function of the same name.
        if (corvane::rawValue(token) == rawValue) return token;
    }
    return std::nullopt;
}

namespace {

bool isControlText(std::string_view span) noexcept {
    if (std::any_of(allK3SpecialTokens.begin(), allK3SpecialTokens.end(),
                    [&](K3SpecialToken token) { return text(token) == span; })) {
        return true;
    }
    constexpr std::string_view reservedPrefix = "<|reserved_token_";
    constexpr std::string_view closing = "|>";
    // At least one digit is required: "<|reserved_token_|>" has 17 + 2 = 19 characters and stops
    // here, since all_of would accept an empty digit string. The final "|>" is not tested because
    // the caller's span ends with it.
    if (span.size() <= reservedPrefix.size() + closing.size() || !span.starts_with(reservedPrefix)) return false;
    const std::string_view digits = span.substr(reservedPrefix.size(), span.size() - reservedPrefix.size() - 2);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string_view> firstK3ControlMarker(std::string_view text) noexcept {
    // The closing "|>" of a later "<|" is never earlier, so each search resumes where the last one ended.
    std::size_t close = 0;
    for (std::size_t open = text.find("<|"); open != std::string_view::npos; open = text.find("<|", open + 1)) {
        // In "<|a<|b|>" the first "<|" finds the close at 6 and gives the whole text; the "<|" at
        // 3 reuses that 6 and gives "<|b|>". Searching from open + 2 keeps "<|>" from using its
        // bar twice.
        if (close < open + 2) close = text.find("|>", open + 2);
        if (close == std::string_view::npos) return std::nullopt;  // no later "<|" can close either
        const std::string_view span = text.substr(open, close + 2 - open);
        if (isControlText(span)) return span;
    }
    return std::nullopt;
}

}  // namespace corvane
