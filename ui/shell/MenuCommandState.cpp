/*
 * Plain mapping from input flags to menu titles and enabled flags, with no stored state, so equal
 * inputs give equal results.
 */
#include "ui/shell/MenuCommandState.hpp"

namespace corvane {

MenuCommandState menuCommandState(const MenuCommandInputs& inputs) {
    MenuCommandState state;
    state.conversationInformationTitle =
        inputs.panelOpen ? "Hide Conversation Information" : "Show Conversation Information";
    state.conversationInformationEnabled = inputs.showsConversation;
    state.instrumentsPanelEnabled = inputs.showsConversation;
    state.stopTitle = inputs.isStopping ? "Stopping\u2026" : "Stop";
    // While a run is stopping, the item reads "Stopping…" and is disabled, so the same run cannot
    // be stopped twice from the menu. Regenerate stays disabled too for as long as runInFlight
    // holds.
    state.stopEnabled = inputs.runInFlight && !inputs.isStopping;
    state.regenerateEnabled = !inputs.runInFlight;
    state.newChatEnabled = inputs.newChatModelReady;
    state.checkForUpdatesEnabled = inputs.canCheckForUpdates;
    return state;
}

std::optional<AppModel::ConversationPanel> toggledConversationPanel(
    const std::optional<AppModel::ConversationPanel>& current) {
    if (current) return std::nullopt;
    return AppModel::ConversationPanel::chatSettings;
}

}  // namespace corvane
