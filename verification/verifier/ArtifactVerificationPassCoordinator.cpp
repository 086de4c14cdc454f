#include "verification/verifier/ArtifactVerificationPassCoordinator.hpp"

#include <mutex>
#include <set>

namespace corvane {
namespace {

std::mutex& coordinatorLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string>& rootsInProgress() {
    static std::set<std::string> roots;
    return roots;
}

}  // namespace

ArtifactVerificationPassCoordinator& ArtifactVerificationPassCoordinator::shared() {
    static ArtifactVerificationPassCoordinator coordinator;
    return coordinator;
}

bool ArtifactVerificationPassCoordinator::beginPass(const std::string& rootKey) {
    std::lock_guard guard(coordinatorLock());
    return rootsInProgress().insert(rootKey).second;
}

void ArtifactVerificationPassCoordinator::endPass(const std::string& rootKey) {
    std::lock_guard guard(coordinatorLock());
    rootsInProgress().erase(rootKey);
}

}  // namespace corvane
