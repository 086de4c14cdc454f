/*
 * Applies edits to a chat and keeps its title and update time in step. An appended prompt leads
 * through refreshDerivedTitle to derivedTitle, which works from the first prompt until rename
 * marks the title as custom. invalidatesSession compares two states message by message, so
 * messages added at the end do not count.
 */
#include "conversations/documents/Conversation.hpp"

#include <algorithm>
#include <utility>

#include "platform/text/Graphemes.hpp"

namespace corvane {

void Conversation::append(Message message) {
    // Time and role are read before the message is moved from.
    const SystemTime createdAt = message.createdAt;
    const bool isPrompt = message.role == Message::Role::user;
    messages.push_back(std::move(message));
    if (isPrompt) refreshDerivedTitle();
    updatedAt = createdAt;
}

void Conversation::rename(std::string_view text, SystemTime now) {
    const std::string_view trimmed = trimmedUnicodeWhiteSpace(text);
    if (trimmed.empty()) return;
    title = std::string(trimmed);
    titleIsCustom = true;
    updatedAt = now;
}

std::optional<Message> Conversation::removeLastReply(SystemTime now) {
    const auto reply = std::find_if(messages.rbegin(), messages.rend(),
                                    [](const Message& m) { return m.role == Message::Role::assistant; });
    // A reverse iterator's base lies one past its element, so stepping on once first gives the
    // reply itself: with a prompt and a reply, index 1.
    if (reply != messages.rend()) messages.erase(std::next(reply).base());
    updatedAt = now;
    return lastUserMessage();
}

std::optional<Message> Conversation::lastUserMessage() const {
    const auto prompt = std::find_if(messages.rbegin(), messages.rend(),
                                     [](const Message& m) { return m.role == Message::Role::user; });
    if (prompt == messages.rend()) return std::nullopt;
    return *prompt;
}

bool Conversation::endsWithUserMessage() const {
    return !messages.empty() && messages.back().role == Message::Role::user;
}

void Conversation::refreshDerivedTitle() {
    if (titleIsCustom) return;
    const auto firstPrompt = std::find_if(messages.begin(), messages.end(),
                                          [](const Message& m) { return m.role == Message::Role::user; });
    if (firstPrompt == messages.end()) return;
    title = derivedTitle(firstPrompt->text, derivedTitleLimit);
}

std::string Conversation::derivedTitle(std::string_view text, std::size_t limit) {
    std::string collapsed;
    for (const std::string_view piece : splitAtUnicodeWhiteSpace(text)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += piece;
    }
    if (collapsed.empty()) return std::string(newChatTitle);
    // The clusters are views into collapsed, which must stay unchanged while they are used.
    const std::vector<std::string_view> characters = graphemeClusters(collapsed);
    if (characters.size() <= limit) return collapsed;

    std::size_t kept = limit;
    // With a limit of 42, a last space at index 30 keeps 30 characters; one at index 21 or lower
    // leaves the cut at 42.
    for (std::size_t i = limit; i > 0; --i) {
        if (characters[i - 1] == " ") {
            // More than half the limit must stand before the space for the cut to fall there.
            if (i - 1 > limit / 2) kept = i - 1;
            break;
        }
    }
    std::string title;
    for (std::size_t i = 0; i < kept; ++i) title += characters[i];
    // The ellipsis comes on top of the limit, so a title can reach limit + 1 characters.
    return title + "\u2026";
}

bool Conversation::invalidatesSession(const Conversation& before) const {
    if (settings.model.rawValue != before.settings.model.rawValue) return true;
    // Also keeps messages[i] in range in the loop below.
    if (messages.size() < before.messages.size()) return true;
    for (std::size_t i = 0; i < before.messages.size(); ++i) {
        const Message& was = before.messages[i];
        const Message& is = messages[i];
        if (is.id != was.id || is.role != was.role || is.text != was.text) return true;
    }
    return false;
}

}  // namespace corvane
