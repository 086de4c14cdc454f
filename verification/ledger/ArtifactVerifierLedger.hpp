// The verification ledger as the verifier uses it: how a pass reads, writes and removes the stored
// verdicts of artifact folders. The storage services keep the ledger itself and adapt it to this
// seam; verification depends only on the seam.
#pragma once

#include <optional>
#include <string>

#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane {

class ArtifactVerifierLedger {
public:
    virtual ~ArtifactVerifierLedger() = default;

    // Stores the record for its root, replacing what was stored. Never throws.
    virtual void record(const ArtifactVerificationRecord& record) = 0;
    // The stored record of the lookup's root when it still holds for the lookup and on disk.
    virtual std::optional<ArtifactVerificationRecord> record(const ArtifactVerificationLookup& lookup) = 0;
    // The record stored for the root as it is, whatever its state (the source of carried-forward
    // files and of the retained publication's pinned revision).
    virtual std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) = 0;
    // Removes the root's record under every spelling it is kept by. Never throws.
    virtual void forget(const std::string& rootPath) = 0;
};

}  // namespace corvane
