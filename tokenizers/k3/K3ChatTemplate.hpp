// The typed Kimi K3 chat prompt. Each message is a small element ("message", with a "role" and an
// optional "name" attribute; an assistant's content inside a nested "response") built from
// control tokens the template alone places, followed by the end-of-message control. A message
// refuses, when it is made, a content or name that spells a control token.
#pragma once

#include "tokenizers/k3/K3SpecialToken.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

enum class K3ChatRole { system, user, assistant };
inline constexpr std::array<K3ChatRole, 3> allK3ChatRoles{K3ChatRole::system, K3ChatRole::user, K3ChatRole::assistant};
std::string_view rawValue(K3ChatRole role) noexcept;
// Exact, case-sensitive; throws TinyK3Error (tokenizer) naming the supported roles.
K3ChatRole parseK3ChatRole(std::string_view text);

class K3ChatMessage {
public:
    // Throws TinyK3Error (tokenizer) when the content, then the name, holds a control marker.
    K3ChatMessage(K3ChatRole role, std::string content, std::optional<std::string> name = std::nullopt);
    K3ChatMessage(std::string_view roleName, std::string content, std::optional<std::string> name = std::nullopt);

    K3ChatRole role() const noexcept { return role_; }
    const std::string& content() const noexcept { return content_; }
    const std::optional<std::string>& name() const noexcept { return name_; }
    friend bool operator==(const K3ChatMessage&, const K3ChatMessage&) = default;

private:
    K3ChatRole role_;
    std::string content_;
    std::optional<std::string> name_;
};

using K3ChatEncodingSegment = std::variant<std::string, K3SpecialToken>;

struct K3NoThinkingChatPrompt {
    std::vector<K3ChatMessage> messages;
    bool addAssistantGenerationPrefix = false;
    friend bool operator==(const K3NoThinkingChatPrompt&, const K3NoThinkingChatPrompt&) = default;

    // Never fails.
    std::vector<K3ChatEncodingSegment> segments() const;
    // The segments' texts joined, controls as their literal texts.
    std::string render() const;
    // Controls as their ids, texts through encodeOrdinary; throws TinyK3Error (tokenizer) and then
    // returns nothing.
    std::vector<std::int64_t> encode(const TikTokenVocabulary& vocabulary) const;
};

}  // namespace corvane
