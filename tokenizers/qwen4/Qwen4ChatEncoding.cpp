/*
 * Turns a list of chat messages into flagged text segments and those into token ids. segments()
 * lays out the template, with marker() for the template's own strings and plainUnlessEmpty() for
 * message texts; render() joins the result, while encode() passes it to encodeSegments.
 * continuationTokenIDs builds just the segments of one more user turn from the same helpers, so
 * its ids can follow a conversation encoded earlier. Changes to the user block or the generation
 * prompt therefore reach both paths.
 */
#include "tokenizers/qwen4/Qwen4ChatEncoding.hpp"

#include <unicode/utf8.h>

namespace corvane {

namespace {

void marker(std::vector<Qwen4ChatSegment>& out, std::string text) { out.push_back({std::move(text), true}); }

// Keeps zero-length segments out of the list; a block with empty content still has its opening and
// closing markers.
void plainUnlessEmpty(std::vector<Qwen4ChatSegment>& out, std::string_view text) {
    if (!text.empty()) out.push_back({std::string(text), false});
}

void appendUserBlock(std::vector<Qwen4ChatSegment>& out, std::string_view content) {
    marker(out, "<|im_start|>user\n");
    plainUnlessEmpty(out, content);
    marker(out, "<|im_end|>\n");
}

void appendGenerationPrompt(std::vector<Qwen4ChatSegment>& out, Qwen4ReasoningEffort effort) {
    marker(out, "<|im_start|>assistant\n");
    marker(out, "<think>");
    // With reasoning off the think block is closed at once, so the reply begins after it; the
    // other efforts leave it open for the model to fill.
    if (effort == Qwen4ReasoningEffort::off) marker(out, "</think>");
}

std::vector<std::int64_t> encodeSegments(const std::vector<Qwen4ChatSegment>& segments,
                                         const Qwen4Tokenizer& tokenizer) {
    std::vector<std::int64_t> ids;
    for (const Qwen4ChatSegment& segment : segments) {
        // Segments are encoded one at a time, so no token spans two of them. Where the template is
        // cut can therefore change the ids even when the rendered text stays the same.
        const std::vector<std::int64_t> part = tokenizer.encode(segment.text, segment.allowSpecial);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
}

// The scalars trimmed: U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool isTrimmed(UChar32 c) noexcept {
    // The second range joins U+001C-U+001F with the space at U+0020. The negative value U8_NEXT
    // gives for malformed bytes falls in none of the ranges.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view rawValue(Qwen4ReasoningEffort effort) noexcept {
    switch (effort) {
        case Qwen4ReasoningEffort::xhigh:
            return "xhigh";
        case Qwen4ReasoningEffort::high:
            return "high";
        case Qwen4ReasoningEffort::low:
            return "low";
        case Qwen4ReasoningEffort::off:
            return "off";
    }
    // Reached only by a value outside the enumerators.
    return "high";
}

// The match is exact and case-sensitive: "high" is found, "High" gives nothing.
std::optional<Qwen4ReasoningEffort> qwen4ReasoningEffort(std::string_view raw) noexcept {
    for (const Qwen4ReasoningEffort effort : allQwen4ReasoningEfforts) {
        if (rawValue(effort) == raw) return effort;
    }
    return std::nullopt;
}

std::string systemLine(Qwen4ReasoningEffort effort) {
    return "Reasoning effort is set to " + std::string(rawValue(effort)) + ".";
}

std::string_view rawValue(Qwen4ChatMessage::Role role) noexcept {
    switch (role) {
        case Qwen4ChatMessage::Role::system:
            return "system";
        case Qwen4ChatMessage::Role::user:
            return "user";
        case Qwen4ChatMessage::Role::assistant:
            return "assistant";
    }
    return "user";
}

// The result is a view into the argument, so it lasts only as long as those bytes. For " a b\n"
// begin becomes 1 and end 4, giving "a b" with its inner space kept.
std::string_view qwen4TrimmedText(std::string_view text) noexcept {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    // One pass forward: the first kept scalar's start and the last kept scalar's end (a byte that
    // is not UTF-8 is kept).
    std::int64_t begin = -1;
    std::int64_t end = 0;
    for (std::int64_t next = 0; next < length;) {
        // U8_NEXT moves next past the scalar, so its start has to be saved first.
        const std::int64_t start = next;
        UChar32 c = 0;
        U8_NEXT(data, next, length, c);
        if (isTrimmed(c)) continue;
        if (begin < 0) begin = start;
        end = next;
    }
    // Nothing was kept: the text is empty or all white space, and the result is an empty view at
    // its end.
    if (begin < 0) return text.substr(text.size());
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<Qwen4ChatSegment> Qwen4ChatEncoding::segments() const {
    std::vector<Qwen4ChatSegment> out;
    marker(out, "<|im_start|>system\n");
    // The effort line has its own system block, so a system message in the conversation adds a
    // second one after it.
    out.push_back({systemLine(reasoningEffort), false});
    marker(out, "<|im_end|>\n");
    for (const Qwen4ChatMessage& message : messages) {
        switch (message.role) {
            case Qwen4ChatMessage::Role::system:
                marker(out, "<|im_start|>system\n");
                plainUnlessEmpty(out, message.content);
                marker(out, "<|im_end|>\n");
                break;
            case Qwen4ChatMessage::Role::user:
                appendUserBlock(out, message.content);
                break;
            case Qwen4ChatMessage::Role::assistant:
                marker(out, "<|im_start|>assistant\n");
                marker(out, "<think>");
                // Missing reasoning and reasoning of white space alone give the same result,
                // "<think>" directly followed by "</think>". System and user contents are not
                // trimmed.
                plainUnlessEmpty(out, message.reasoning ? qwen4TrimmedText(*message.reasoning) : std::string_view());
                marker(out, "</think>");
                plainUnlessEmpty(out, qwen4TrimmedText(message.content));
                // The line feed is a segment of its own, unlike in the other blocks, because
                // continuationTokenIDs starts with that same segment. Joining the two here would
                // let a continued conversation get different ids from one encoded whole.
                marker(out, "<|im_end|>");
                marker(out, "\n");
                break;
        }
    }
    if (addGenerationPrompt) appendGenerationPrompt(out, reasoningEffort);
    return out;
}

// The flags are lost here: a marker typed by a user looks the same as one from the template, so
// encoding this string again cannot tell them apart.
std::string Qwen4ChatEncoding::render() const {
    std::string text;
    for (const Qwen4ChatSegment& segment : segments()) text += segment.text;
    return text;
}

std::vector<std::int64_t> Qwen4ChatEncoding::encode(const Qwen4Tokenizer& tokenizer) const {
    return encodeSegments(segments(), tokenizer);
}

std::vector<std::int64_t> Qwen4ChatEncoding::continuationTokenIDs(std::string_view userContent,
                                                                  Qwen4ReasoningEffort reasoningEffort,
                                                                  const Qwen4Tokenizer& tokenizer) {
    std::vector<Qwen4ChatSegment> segments;
    marker(segments, "\n");
    appendUserBlock(segments, userContent);
    appendGenerationPrompt(segments, reasoningEffort);
    return encodeSegments(segments, tokenizer);
}

}  // namespace corvane
