// The catalog and transfer steps of a live launch: drafts wired to the state, the downloads list,
// the scan hook, the Qwen4 publication refresh, the restore of saved downloads and the
// published-model refresh.
#pragma once

#include "app/state/AppLaunchEnvironment.hpp"

namespace corvane {

// Fills the catalog and transfer steps of `steps`; the conversation steps are left as they are.
void addCatalogAndTransferLaunchSteps(AppLaunchOrchestration& steps);

}  // namespace corvane
