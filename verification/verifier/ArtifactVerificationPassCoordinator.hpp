// The process-wide set of artifact folders on which a verification pass is running, so that no
// two passes of any verifier hold one folder at once. A documented process registry.
#pragma once

#include <string>

namespace corvane {

class ArtifactVerificationPassCoordinator {
public:
    static ArtifactVerificationPassCoordinator& shared();

    // True when the key was not held; it is held from then on.
    bool beginPass(const std::string& rootKey);
    void endPass(const std::string& rootKey);
};

// Holds a folder's key for a scope; releases it on every exit.
class ArtifactVerificationPassClaim {
public:
    explicit ArtifactVerificationPassClaim(std::string rootKey) : rootKey_(std::move(rootKey)) {}
    ~ArtifactVerificationPassClaim() { ArtifactVerificationPassCoordinator::shared().endPass(rootKey_); }
    ArtifactVerificationPassClaim(const ArtifactVerificationPassClaim&) = delete;
    ArtifactVerificationPassClaim& operator=(const ArtifactVerificationPassClaim&) = delete;

private:
    std::string rootKey_;
};

}  // namespace corvane
