/*
 * Turns chat messages into one ordered list of segments, each either plain text or a control
 * token. Both render() and encode() walk that list, so the string and the ids follow the same
 * layout. Messages check their content and name for control markers on construction, and
 * segments() relies on that because it checks nothing again. Text and controls stay distinct types
 * until the final output is joined.
 */
#include "tokenizers/k3/K3ChatTemplate.hpp"

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/types/Overloaded.hpp"

#include <utility>

namespace corvane {

namespace {

void refuseMarker(std::string_view field, const std::string& value) {
    if (const auto marker = firstK3ControlMarker(value)) {
        throw TinyK3Error::tokenizer("K3 chat " + std::string(field) + " contains control-token marker '" +
                                     std::string(*marker) +
                                     "'; control tokens may only be inserted by the typed chat template");
    }
}

// Ampersands are replaced in a first pass and quotes in a second, so the '&' of a new "&quot;" is
// not escaped again: a"b&c becomes a"b&amp;c, then a&quot;b&amp;c. In the reverse order the quote
// would end up as "&amp;quot;".
std::string escapedAttribute(std::string_view value) {
    std::string ampersands;
    for (const char c : value) {
        if (c == '&') {
            ampersands += "&amp;";
        } else {
            ampersands += c;
        }
    }
    std::string out;
    for (const char c : ampersands) {
        if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

void openElement(std::vector<K3ChatEncodingSegment>& out, std::string_view name, const Attributes& attributes) {
    out.emplace_back(K3SpecialToken::open);
    out.emplace_back(std::string(name));
    for (const auto& [key, value] : attributes) {
        // Each attribute is a text segment of its own, with its leading space, and encode() passes
        // it to the vocabulary separately. Joining it to the name would change what is encoded
        // together.
        out.emplace_back(" " + std::string(key) + "=\"" + escapedAttribute(value) + "\"");
    }
    out.emplace_back(K3SpecialToken::separator);
}

void appendContent(std::vector<K3ChatEncodingSegment>& out, const std::string& content) {
    // Empty content adds no segment, so the closing control directly follows the opening
    // separator.
    if (!content.empty()) out.emplace_back(content);
}

void closeElement(std::vector<K3ChatEncodingSegment>& out, std::string_view name) {
    out.emplace_back(K3SpecialToken::close);
    out.emplace_back(std::string(name));
    out.emplace_back(K3SpecialToken::separator);
}

}  // namespace

std::string_view rawValue(K3ChatRole role) noexcept {
    switch (role) {
        case K3ChatRole::system:
            return "system";
        case K3ChatRole::user:
            return "user";
        case K3ChatRole::assistant:
            return "assistant";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return {};
}

K3ChatRole parseK3ChatRole(std::string_view text) {
    for (const auto role : allK3ChatRoles) {
        if (rawValue(role) == text) return role;
    }
    throw TinyK3Error::tokenizer("unsupported K3 chat role '" + std::string(text) +
                                 "'; supported roles: system, user, assistant");
}

K3ChatMessage::K3ChatMessage(K3ChatRole role, std::string content, std::optional<std::string> name)
    : role_(role), content_(std::move(content)), name_(std::move(name)) {
    // The checks read the members because the parameters have already been moved from.
    refuseMarker("content", content_);
    if (name_) refuseMarker("name", *name_);
}

// The role is parsed before the delegated constructor runs, so an unknown role is reported ahead
// of a marker in the content.
K3ChatMessage::K3ChatMessage(std::string_view roleName, std::string content, std::optional<std::string> name)
    : K3ChatMessage(parseK3ChatRole(roleName), std::move(content), std::move(name)) {}

std::vector<K3ChatEncodingSegment> K3NoThinkingChatPrompt::segments() const {
    std::vector<K3ChatEncodingSegment> out;
    for (const K3ChatMessage& message : messages) {
        Attributes attributes{{"role", rawValue(message.role())}};
        // An empty name is treated like an absent one. The attribute views point into the message,
        // which outlives this use.
        if (message.name() && !message.name()->empty()) attributes.emplace_back("name", *message.name());
        openElement(out, "message", attributes);
        if (message.role() == K3ChatRole::assistant) {
            openElement(out, "response", {});
            appendContent(out, message.content());
            closeElement(out, "response");
        } else {
            appendContent(out, message.content());
        }
        closeElement(out, "message");
        // A user message "Hi" without a name gives nine segments: open, "message", the role
        // attribute, separator, "Hi", close, "message", separator, endOfMessage.
        out.emplace_back(K3SpecialToken::endOfMessage);
    }
    // Both elements are left open on purpose, so the generated text continues inside the response.
    if (addAssistantGenerationPrefix) {
        openElement(out, "message", {{"role", "assistant"}});
        openElement(out, "response", {});
    }
    return out;
}

std::string K3NoThinkingChatPrompt::render() const {
    std::string out;
    for (const auto& segment : segments()) {
        std::visit(
            Overloaded{[&](const std::string& t) { out += t; }, [&](K3SpecialToken token) { out += text(token); }},
            segment);
    }
    return out;
}

std::vector<std::int64_t> K3NoThinkingChatPrompt::encode(const TikTokenVocabulary& vocabulary) const {
    std::vector<std::int64_t> ids;
    for (const auto& segment : segments()) {
        std::visit(Overloaded{[&](const std::string& t) {
                                  const auto encoded = vocabulary.encodeOrdinary(t);
                                  ids.insert(ids.end(), encoded.begin(), encoded.end());
                              },
                              [&](K3SpecialToken token) { ids.push_back(vocabulary.controlTokenID(token)); }},
                   segment);
    }
    return ids;
}

}  // namespace corvane
