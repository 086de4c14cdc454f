/*
 * Turns a typed conversation into a flat list of segments, and that list into token ids or display
 * text. The segments function of each template holds the layout rules; render and renderText both
 * start from its result, so the ids and the shown text follow one layout. The two renderers are
 * generic over the segment and control types, and the overloads of tokenString give both of them a
 * control's spelling. No state is shared between calls.
 */
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

#include "platform/types/Overloaded.hpp"

namespace corvane {

namespace {

// The literal is cut after \x9C because a hex escape takes in every hex digit that follows it: the
// b and e of "begin", or the e of "end", would be read as part of the escape. Adjacent literals
// are joined after escapes are read, so the string itself has no gap.
constexpr std::string_view beginningOfSentenceText =
    "<\xEF\xBD\x9C"
    "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
constexpr std::string_view endOfSentenceText =
    "<\xEF\xBD\x9C"
    "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
// No cut is needed before S or U, which are not hex digits; the A of the assistant text is one.
constexpr std::string_view systemText = "<\xEF\xBD\x9CSystem\xEF\xBD\x9C>";
constexpr std::string_view userText = "<\xEF\xBD\x9CUser\xEF\xBD\x9C>";
constexpr std::string_view assistantText =
    "<\xEF\xBD\x9C"
    "Assistant\xEF\xBD\x9C>";
constexpr std::string_view thinkingEndText = "</think>";

// Encodes each text segment on its own, so no token spans two segments. The ids gather in a local
// list, so a throw from the vocabulary leaves the caller without a partial result. Control must be
// named by the caller, as it cannot be deduced from the arguments.
template <typename Segment, typename Control>
std::vector<std::int64_t> renderSegments(const std::vector<Segment>& segments, const DeepSeekV4Vocabulary& vocabulary) {
    std::vector<std::int64_t> ids;
    for (const Segment& segment : segments) {
        std::visit(
            Overloaded{[&](const std::string& text) {
                           const auto encoded = vocabulary.encode(text);
                           ids.insert(ids.end(), encoded.begin(), encoded.end());
                       },
                       [&](Control control) { ids.push_back(vocabulary.structuralTokenID(tokenString(control))); }},
            segment);
    }
    return ids;
}

// Needs no vocabulary, so it also accepts texts that encode would refuse. A text that spells a
// control and the control itself come out alike.
template <typename Segment, typename Control>
std::string renderSegmentsText(const std::vector<Segment>& segments) {
    std::string text;
    for (const Segment& segment : segments) {
        std::visit(Overloaded{[&](const std::string& t) { text += t; },
                              [&](Control control) { text += tokenString(control); }},
                   segment);
    }
    return text;
}

}  // namespace

// The returned views refer to constants of static storage, so they stay valid after the call.
std::string_view tokenString(DeepSeekV41ChatControl control) noexcept {
    switch (control) {
        case DeepSeekV41ChatControl::beginningOfSentence:
            return beginningOfSentenceText;
        case DeepSeekV41ChatControl::endOfSentence:
            return endOfSentenceText;
        case DeepSeekV41ChatControl::system:
            return systemText;
        case DeepSeekV41ChatControl::user:
            return userText;
        case DeepSeekV41ChatControl::assistant:
            return assistantText;
        case DeepSeekV41ChatControl::thinkingEnd:
            return thinkingEndText;
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return {};
}

std::string_view tokenString(DeepSeekV4ChatControl control) noexcept {
    switch (control) {
        case DeepSeekV4ChatControl::beginningOfSentence:
            return beginningOfSentenceText;
        case DeepSeekV4ChatControl::endOfSentence:
            return endOfSentenceText;
        case DeepSeekV4ChatControl::user:
            return userText;
        case DeepSeekV4ChatControl::assistant:
            return assistantText;
        case DeepSeekV4ChatControl::thinkingEnd:
            return thinkingEndText;
    }
    return {};
}

// Compares with what tokenString gives, so the two directions cannot drift apart. The match is
// exact, and an empty text finds nothing. A control left out of allDeepSeekV41ChatControls would
// not be found.
std::optional<DeepSeekV41ChatControl> deepSeekV41ChatControl(std::string_view text) noexcept {
    for (const auto control : allDeepSeekV41ChatControls) {
        if (tokenString(control) == text) return control;
    }
    return std::nullopt;
}

// The system control's text gives nothing here, since V4 has no such control.
std::optional<DeepSeekV4ChatControl> deepSeekV4ChatControl(std::string_view text) noexcept {
    for (const auto control : allDeepSeekV4ChatControls) {
        if (tokenString(control) == text) return control;
    }
    return std::nullopt;
}

std::string_view rawValue(DeepSeekV4ChatRole role) noexcept {
    switch (role) {
        case DeepSeekV4ChatRole::system:
            return "system";
        case DeepSeekV4ChatRole::user:
            return "user";
        case DeepSeekV4ChatRole::assistant:
            return "assistant";
    }
    return {};
}

// System S, user A and user B with addAssistantGenerationPrefix set give beginningOfSentence,
// system, S, user, A and B joined by a blank line, assistant, thinkingEnd.
std::vector<DeepSeekV41NoThinkingChatPrompt::Segment> DeepSeekV41ChatTemplate::segments(
    const DeepSeekV41NoThinkingChatPrompt& prompt) {
    using Role = DeepSeekV4ChatRole;
    using Control = DeepSeekV41ChatControl;
    std::vector<DeepSeekV4ChatMessage> merged;
    for (const auto& message : prompt.messages) {
        // Each message is compared with the last merged entry, so three user messages in a row
        // also become one. Only user messages are joined.
        if (!merged.empty() && message.role == Role::user && merged.back().role == Role::user) {
            merged.back().content += "\n\n";
            merged.back().content += message.content;
        } else {
            merged.push_back(message);
        }
    }
    std::vector<DeepSeekV41NoThinkingChatPrompt::Segment> out{Control::beginningOfSentence};
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const auto& message = merged[i];
        switch (message.role) {
            case Role::system:
                out.emplace_back(Control::system);
                // An empty message keeps its control but adds no empty text segment.
                if (!message.content.empty()) out.emplace_back(message.content);
                break;
            case Role::user:
                out.emplace_back(Control::user);
                if (!message.content.empty()) out.emplace_back(message.content);
                break;
            // The assistant control belongs to the message before, so a conversation that opens
            // with an assistant message has none ahead of that text.
            case Role::assistant:
                if (!message.content.empty()) out.emplace_back(message.content);
                out.emplace_back(Control::endOfSentence);
                break;
        }
        // A system message asks for a reply only after the start: system then assistant writes no
        // assistant control, while user, system, assistant writes one after the system text.
        const bool asksReply = message.role == Role::user || (message.role == Role::system && i > 0);
        // Between messages the next role decides, and after the last one the flag does.
        const bool replyFollows =
            i + 1 < merged.size() ? merged[i + 1].role == Role::assistant : prompt.addAssistantGenerationPrefix;
        if (asksReply && replyFollows) {
            out.emplace_back(Control::assistant);
            out.emplace_back(Control::thinkingEnd);
        }
    }
    return out;
}

std::vector<std::int64_t> DeepSeekV41ChatTemplate::render(const DeepSeekV41NoThinkingChatPrompt& prompt,
                                                          const DeepSeekV4Vocabulary& vocabulary) {
    return renderSegments<DeepSeekV41NoThinkingChatPrompt::Segment, DeepSeekV41ChatControl>(segments(prompt),
                                                                                            vocabulary);
}

std::string DeepSeekV41ChatTemplate::renderText(const DeepSeekV41NoThinkingChatPrompt& prompt) {
    return renderSegmentsText<DeepSeekV41NoThinkingChatPrompt::Segment, DeepSeekV41ChatControl>(segments(prompt));
}

// Differs from the V4.1 layout in that system text has no control before it, neighbouring user
// messages stay apart with a user control each, and only a user message can bring the assistant
// control. User Hi and assistant Yo give beginningOfSentence, user, Hi, assistant, thinkingEnd,
// Yo, endOfSentence.
std::vector<DeepSeekV4ChatSegment> DeepSeekV4ChatTemplate::segments(const DeepSeekV4NoThinkingChatPrompt& prompt) {
    using Role = DeepSeekV4ChatRole;
    using Control = DeepSeekV4ChatControl;
    std::vector<DeepSeekV4ChatSegment> out{Control::beginningOfSentence};
    const auto& messages = prompt.messages;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        switch (message.role) {
            case Role::system:
                if (!message.content.empty()) out.emplace_back(message.content);
                break;
            case Role::user:
                out.emplace_back(Control::user);
                if (!message.content.empty()) out.emplace_back(message.content);
                break;
            case Role::assistant:
                if (!message.content.empty()) out.emplace_back(message.content);
                out.emplace_back(Control::endOfSentence);
                break;
        }
        const bool replyFollows =
            i + 1 < messages.size() ? messages[i + 1].role == Role::assistant : prompt.addAssistantGenerationPrefix;
        if (message.role == Role::user && replyFollows) {
            out.emplace_back(Control::assistant);
            out.emplace_back(Control::thinkingEnd);
        }
    }
    return out;
}

std::vector<std::int64_t> DeepSeekV4ChatTemplate::render(const DeepSeekV4NoThinkingChatPrompt& prompt,
                                                         const DeepSeekV4Vocabulary& vocabulary) {
    return renderSegments<DeepSeekV4ChatSegment, DeepSeekV4ChatControl>(segments(prompt), vocabulary);
}

std::string DeepSeekV4ChatTemplate::renderText(const DeepSeekV4NoThinkingChatPrompt& prompt) {
    return renderSegmentsText<DeepSeekV4ChatSegment, DeepSeekV4ChatControl>(segments(prompt));
}

}  // namespace corvane
