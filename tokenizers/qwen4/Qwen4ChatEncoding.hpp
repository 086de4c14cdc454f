// The Qwen4 chat prompt as segments of text, each marked whether special texts in it may become
// special ids: the template's own markers may, the conversation's texts never do, so a user who
// types "<|im_end|>" gets ordinary tokens. Every prompt opens with a system block that states the
// reasoning effort; an assistant's past reasoning sits between "<think>" and "</think>".
#pragma once

#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class Qwen4ReasoningEffort { xhigh, high, low, off };
inline constexpr std::array<Qwen4ReasoningEffort, 4> allQwen4ReasoningEfforts{
    Qwen4ReasoningEffort::xhigh, Qwen4ReasoningEffort::high, Qwen4ReasoningEffort::low, Qwen4ReasoningEffort::off};
std::string_view rawValue(Qwen4ReasoningEffort effort) noexcept;
// The effort of a raw value ("xhigh", "high", "low", "off"), or nothing.
std::optional<Qwen4ReasoningEffort> qwen4ReasoningEffort(std::string_view raw) noexcept;
// "Reasoning effort is set to <raw value>."
std::string systemLine(Qwen4ReasoningEffort effort);

struct Qwen4ChatMessage {
    enum class Role { system, user, assistant };

    Role role = Role::user;
    std::string content;
    std::optional<std::string> reasoning;

    static Qwen4ChatMessage system(std::string content) { return {Role::system, std::move(content), std::nullopt}; }
    static Qwen4ChatMessage user(std::string content) { return {Role::user, std::move(content), std::nullopt}; }
    static Qwen4ChatMessage assistant(std::string content, std::optional<std::string> reasoning = std::nullopt) {
        return {Role::assistant, std::move(content), std::move(reasoning)};
    }
    friend bool operator==(const Qwen4ChatMessage&, const Qwen4ChatMessage&) = default;
};
std::string_view rawValue(Qwen4ChatMessage::Role role) noexcept;

struct Qwen4ChatSegment {
    std::string text;
    bool allowSpecial = false;
    friend bool operator==(const Qwen4ChatSegment&, const Qwen4ChatSegment&) = default;
};

// The white space trimmed from both ends of an assistant's reasoning and content.
std::string_view qwen4TrimmedText(std::string_view text) noexcept;

struct Qwen4ChatEncoding {
    std::vector<Qwen4ChatMessage> messages;
    Qwen4ReasoningEffort reasoningEffort = Qwen4ReasoningEffort::high;
    bool addGenerationPrompt = false;
    friend bool operator==(const Qwen4ChatEncoding&, const Qwen4ChatEncoding&) = default;

    // Never fails.
    std::vector<Qwen4ChatSegment> segments() const;
    // The segments' texts joined.
    std::string render() const;
    // Each segment encoded with its own flag, the ids concatenated; throws the tokenizer's
    // TokenizerError::unknownPiece and then returns nothing.
    std::vector<std::int64_t> encode(const Qwen4Tokenizer& tokenizer) const;

    // The ids that extend an encoded conversation, which ended after an assistant's "<|im_end|>",
    // by one user turn: the line feed after that marker, the user block and the generation prompt.
    static std::vector<std::int64_t> continuationTokenIDs(std::string_view userContent,
                                                          Qwen4ReasoningEffort reasoningEffort,
                                                          const Qwen4Tokenizer& tokenizer);
};

}  // namespace corvane
