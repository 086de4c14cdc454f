// What the sidebar holds while it asks the user to confirm deleting a chat, and the confirmation's
// wording, which warns when a running turn will be stopped first.
#pragma once

#include <string>

#include "platform/text/Uuid.hpp"

namespace corvane {

struct ConversationDeletionRequest {
    Uuid id;
    std::string title;  // as it was when the user asked
    bool stopsActiveResponse = false;

    // "Conversation: “<title>”", two line feeds, the deletion sentence, the stopping sentence when a
    // turn runs, and the sentence that nothing else is touched.
    std::string message() const;

    bool operator==(const ConversationDeletionRequest&) const = default;
};

}  // namespace corvane
