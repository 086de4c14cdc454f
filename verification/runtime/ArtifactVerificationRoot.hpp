// An artifact folder held open below its registered storage location: both directories opened
// without following links, with their identities as opened. Verification, the runtime authority
// and removal work through these descriptors, never through paths below the location.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {

struct ArtifactRemovalReceipt;
struct ArtifactRemovalHooks;

class ArtifactVerificationRoot {
public:
    // Opens the location at `beneath` (standardised) and walks `relativeComponents` below it.
    // Throws ArtifactFilesystemEvidenceError; nothing stays open on failure.
    static std::shared_ptr<const ArtifactVerificationRoot> open(std::vector<std::string> relativeComponents,
                                                                const std::string& beneath);

    // Fails with `changed` when the location or the folder is no longer the one opened: by the
    // descriptors' identities, by walking the components again, and by opening the location's
    // path again.
    void revalidate() const;

    // Removes the artifact folder: refuses the location itself, counts the folder, swaps it
    // with an empty hidden directory in one atomic step, checks that what left the path is the
    // opened folder, and empties and removes it below its descriptor. Throws
    // ArtifactRemovalError, ArtifactFilesystemEvidenceError or CancellationError.
    ArtifactRemovalReceipt removeRecursively(const CancellationToken& cancellation = {}) const;
    ArtifactRemovalReceipt removeRecursively(const ArtifactRemovalHooks& hooks,
                                             const CancellationToken& cancellation = {}) const;

    const std::string& rootURL() const noexcept { return rootURL_; }
    const std::string& registeredLocationURL() const noexcept { return registeredLocationURL_; }
    const std::vector<std::string>& relativeComponents() const noexcept { return relativeComponents_; }
    int registeredLocationDescriptor() const noexcept { return registeredLocationDescriptor_.get(); }
    int artifactDescriptor() const noexcept { return artifactDescriptor_.get(); }
    const ArtifactFilesystemIdentity& registeredLocationIdentity() const noexcept {
        return registeredLocationIdentity_;
    }
    const ArtifactFilesystemIdentity& artifactIdentity() const noexcept { return artifactIdentity_; }

    ArtifactVerificationRoot(const ArtifactVerificationRoot&) = delete;
    ArtifactVerificationRoot& operator=(const ArtifactVerificationRoot&) = delete;

private:
    ArtifactVerificationRoot() = default;

    std::string rootURL_;
    std::string registeredLocationURL_;
    std::vector<std::string> relativeComponents_;
    // Declared before the artifact's descriptor so that it is closed after it.
    OwnedDescriptor registeredLocationDescriptor_;
    OwnedDescriptor artifactDescriptor_;
    ArtifactFilesystemIdentity registeredLocationIdentity_;
    ArtifactFilesystemIdentity artifactIdentity_;
};

}  // namespace corvane
