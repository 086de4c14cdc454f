// The titles and enabled states of the menu commands, computed from the central state's values
// so that they can be checked without a window.
#pragma once

#include <optional>
#include <string>

#include "app/state/AppModel.hpp"

namespace corvane {

struct MenuCommandInputs {
    bool showsConversation = false;
    bool panelOpen = false;
    // The run snapshot is validating or running.
    bool runInFlight = false;
    bool isStopping = false;
    bool newChatModelReady = false;
    bool canCheckForUpdates = false;
};

struct MenuCommandState {
    std::string conversationInformationTitle;
    bool conversationInformationEnabled = false;
    bool instrumentsPanelEnabled = false;
    std::string stopTitle;
    bool stopEnabled = false;
    bool regenerateEnabled = false;
    bool newChatEnabled = false;
    bool checkForUpdatesEnabled = false;
    bool operator==(const MenuCommandState&) const = default;
};

MenuCommandState menuCommandState(const MenuCommandInputs& inputs);

// The panel the conversation-information item sets: the chat settings when none is open, else none.
std::optional<AppModel::ConversationPanel> toggledConversationPanel(
    const std::optional<AppModel::ConversationPanel>& current);

}  // namespace corvane
