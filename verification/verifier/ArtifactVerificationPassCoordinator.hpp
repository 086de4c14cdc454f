// The set of artifact folders on which a verification pass is running, so that no two passes of
// the verifiers that share one coordinator hold one folder at once. Its owner hands it to every
// verifier it makes; safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace corvane {

class ArtifactVerificationPassCoordinator {
public:
    // True when the key was not held; it is held from then on.
    bool beginPass(const std::string& rootKey);
    void endPass(const std::string& rootKey);

private:
    std::mutex lock_;
    std::set<std::string> roots_;
};

// Holds a folder's key in a coordinator for a scope; releases it on every exit.
class ArtifactVerificationPassClaim {
public:
    ArtifactVerificationPassClaim(std::shared_ptr<ArtifactVerificationPassCoordinator> coordinator, std::string rootKey)
        : coordinator_(std::move(coordinator)), rootKey_(std::move(rootKey)) {}
    ~ArtifactVerificationPassClaim() { coordinator_->endPass(rootKey_); }
    ArtifactVerificationPassClaim(const ArtifactVerificationPassClaim&) = delete;
    ArtifactVerificationPassClaim& operator=(const ArtifactVerificationPassClaim&) = delete;

private:
    std::shared_ptr<ArtifactVerificationPassCoordinator> coordinator_;
    std::string rootKey_;
};

}  // namespace corvane
