/*
 * Joins the confirmation's sentences; each later one brings its own leading space, so the optional
 * stopping sentence can drop out without leaving a gap.
 */
#include "ui/chat/ConversationDeletionRequest.hpp"

namespace corvane {

std::string ConversationDeletionRequest::message() const {
    std::string out = "Conversation: \u201C" + title + "\u201D\n\n";
    out += "This permanently deletes the conversation and cannot be undone.";
    if (stopsActiveResponse) out += " The current response will be stopped safely before deletion.";
    out += " Model files and other conversations are not affected.";
    return out;
}

}  // namespace corvane
