/*
 * Keeps a mutex-guarded set of folder keys, where inserting a key claims the folder and erasing it
 * frees it.
 */
#include "verification/verifier/ArtifactVerificationPassCoordinator.hpp"

namespace corvane {

bool ArtifactVerificationPassCoordinator::beginPass(const std::string& rootKey) {
    std::lock_guard guard(lock_);
    return roots_.insert(rootKey).second;
}

void ArtifactVerificationPassCoordinator::endPass(const std::string& rootKey) {
    std::lock_guard guard(lock_);
    roots_.erase(rootKey);
}

}  // namespace corvane
