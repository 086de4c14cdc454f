/*
 * Runs the general request check first, so its error wins over a released scope; a request without
 * a scope passes the second check.
 */
#include "runners/admission/ScopedRunRequest.hpp"

#include "runs/contract/RunError.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {

void validateScopedRunRequest(const RunRequest& request, const RunnerCapabilities& capabilities) {
    validateRunRequest(request, capabilities);
    if (request.artifact.scope && request.artifact.scope->isReleased()) {
        throw RunError(RunError::ScopeRefused{request.artifact.root.string()});
    }
}

}  // namespace corvane
