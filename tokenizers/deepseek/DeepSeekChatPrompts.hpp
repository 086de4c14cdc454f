// The typed chat prompts of the DeepSeek V4 and V4.1 families, both without a thinking phase: a
// conversation renders to segments (plain text or one control token), then to ids through the
// vocabulary, where controls come from structuralTokenID and texts from encode (which refuses
// control strings), so a user cannot forge a control by typing it.
#pragma once

#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

// V4.1's controls, in declaration order.
enum class DeepSeekV41ChatControl { beginningOfSentence, endOfSentence, system, user, assistant, thinkingEnd };
// V4's controls: V4.1's without `system`.
enum class DeepSeekV4ChatControl { beginningOfSentence, endOfSentence, user, assistant, thinkingEnd };

inline constexpr std::array<DeepSeekV41ChatControl, 6> allDeepSeekV41ChatControls{
    DeepSeekV41ChatControl::beginningOfSentence,
    DeepSeekV41ChatControl::endOfSentence,
    DeepSeekV41ChatControl::system,
    DeepSeekV41ChatControl::user,
    DeepSeekV41ChatControl::assistant,
    DeepSeekV41ChatControl::thinkingEnd};
inline constexpr std::array<DeepSeekV4ChatControl, 5> allDeepSeekV4ChatControls{
    DeepSeekV4ChatControl::beginningOfSentence, DeepSeekV4ChatControl::endOfSentence, DeepSeekV4ChatControl::user,
    DeepSeekV4ChatControl::assistant, DeepSeekV4ChatControl::thinkingEnd};

// The token string of a control (its raw value).
std::string_view tokenString(DeepSeekV41ChatControl control) noexcept;
std::string_view tokenString(DeepSeekV4ChatControl control) noexcept;
// The control whose token string is `text`, if any.
std::optional<DeepSeekV41ChatControl> deepSeekV41ChatControl(std::string_view text) noexcept;
std::optional<DeepSeekV4ChatControl> deepSeekV4ChatControl(std::string_view text) noexcept;

enum class DeepSeekV4ChatRole { system, user, assistant };
std::string_view rawValue(DeepSeekV4ChatRole role) noexcept;

struct DeepSeekV4ChatMessage {
    DeepSeekV4ChatRole role = DeepSeekV4ChatRole::user;
    std::string content;
    friend bool operator==(const DeepSeekV4ChatMessage&, const DeepSeekV4ChatMessage&) = default;
};

struct DeepSeekV4NoThinkingChatPrompt {
    std::vector<DeepSeekV4ChatMessage> messages;
    bool addAssistantGenerationPrefix = false;
    friend bool operator==(const DeepSeekV4NoThinkingChatPrompt&, const DeepSeekV4NoThinkingChatPrompt&) = default;
};

using DeepSeekV4ChatSegment = std::variant<std::string, DeepSeekV4ChatControl>;

struct DeepSeekV41NoThinkingChatPrompt {
    using Role = DeepSeekV4ChatRole;
    using Message = DeepSeekV4ChatMessage;
    using Segment = std::variant<std::string, DeepSeekV41ChatControl>;

    std::vector<Message> messages;
    bool addAssistantGenerationPrefix = false;
    friend bool operator==(const DeepSeekV41NoThinkingChatPrompt&, const DeepSeekV41NoThinkingChatPrompt&) = default;
};

struct DeepSeekV41ChatTemplate {
    // Never fails.
    static std::vector<DeepSeekV41NoThinkingChatPrompt::Segment> segments(
        const DeepSeekV41NoThinkingChatPrompt& prompt);
    // Throws the first VocabularyError met; no partial list is returned.
    static std::vector<std::int64_t> render(const DeepSeekV41NoThinkingChatPrompt& prompt,
                                            const DeepSeekV4Vocabulary& vocabulary);
    // Controls as their token strings, texts unchanged, for display; never fails.
    static std::string renderText(const DeepSeekV41NoThinkingChatPrompt& prompt);
};

struct DeepSeekV4ChatTemplate {
    static std::vector<DeepSeekV4ChatSegment> segments(const DeepSeekV4NoThinkingChatPrompt& prompt);
    static std::vector<std::int64_t> render(const DeepSeekV4NoThinkingChatPrompt& prompt,
                                            const DeepSeekV4Vocabulary& vocabulary);
    static std::string renderText(const DeepSeekV4NoThinkingChatPrompt& prompt);
};

}  // namespace corvane
