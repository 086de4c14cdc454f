// The first checks of a streamed runner's request: the request against the runner's
// capabilities, then its artifact's storage scope, which must not have been released already.
#pragma once

#include "runs/contract/RunContract.hpp"

namespace corvane {

// Throws what validateRunRequest throws, then RunError scopeRefused naming the artifact's root when
// its scope was released.
void validateScopedRunRequest(const RunRequest& request, const RunnerCapabilities& capabilities);

}  // namespace corvane
