// A chat as the user keeps it: identity, title, dates, settings and transcript, with the edits the
// application applies to it (append, rename, removing the last reply) and its derived title.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/documents/ConversationSettings.hpp"
#include "conversations/documents/Message.hpp"
#include "platform/json/DateText.hpp"
#include "platform/text/Uuid.hpp"

namespace corvane {

struct Conversation {
    // The title of a chat that has none of its own yet.
    static constexpr std::string_view newChatTitle = "New chat";
    // The length, in user-perceived characters, of a title derived from the first prompt.
    static constexpr std::size_t derivedTitleLimit = 42;

    Uuid id;
    std::string title{newChatTitle};
    bool titleIsCustom = false;
    SystemTime createdAt;
    SystemTime updatedAt;
    ConversationSettings settings;
    std::vector<Message> messages;

    // Adds `message` at the end; a prompt refreshes the derived title; `updatedAt` becomes the
    // message's creation time.
    void append(Message message);
    // A title of the user's own, trimmed of white space; a blank text changes nothing.
    void rename(std::string_view text, SystemTime now = std::chrono::system_clock::now());
    // Removes the last reply (only that message) and returns the last prompt; `updatedAt` becomes
    // `now` whether or not a reply was removed.
    std::optional<Message> removeLastReply(SystemTime now = std::chrono::system_clock::now());
    std::optional<Message> lastUserMessage() const;
    bool endsWithUserMessage() const;
    // Unless the title is the user's own, sets it from the first prompt.
    void refreshDerivedTitle();

    // The white space of `text` collapsed to single spaces, cut to `limit` characters at a word
    // boundary in its second half (else at the limit) and marked with "…"; "New chat" when blank.
    static std::string derivedTitle(std::string_view text, std::size_t limit = derivedTitleLimit);

    // Whether this conversation, `before` once edited, can no longer continue from the decode session
    // saved for `before`: another model, fewer messages, or an earlier message replaced or edited.
    bool invalidatesSession(const Conversation& before) const;

    bool operator==(const Conversation&) const = default;
};

}  // namespace corvane
