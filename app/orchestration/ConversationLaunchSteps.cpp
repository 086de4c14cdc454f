/*
 * Fills two slots of the launch orchestration with captureless lambdas that receive the AppModel
 * as an argument and hold no state themselves.
 */
#include "app/orchestration/ConversationLaunchSteps.hpp"

namespace corvane {

AppModel::TurnEnded AppModel::finishTurnStep() {
    return [](AppModel& state, const RunSnapshot& finalSnapshot) { state.finishTurn(finalSnapshot); };
}

void addConversationLaunchSteps(AppLaunchOrchestration& steps) {
    steps.onTurnEnded = AppModel::finishTurnStep();
    steps.startFirstChat = [](AppModel& state) { state.openFirstChatIfNone(); };
}

}  // namespace corvane
