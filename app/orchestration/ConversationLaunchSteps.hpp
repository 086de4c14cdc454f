// The launch steps of the conversation layer: the end of every turn recorded, and a first chat when
// the launch found none.
#pragma once

#include "app/state/AppLaunchEnvironment.hpp"

namespace corvane {

void addConversationLaunchSteps(AppLaunchOrchestration& steps);

}  // namespace corvane
