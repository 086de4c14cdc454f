// The seam through which verification reads, writes and removes the stored verdicts of artifact
// folders. The storage services keep the ledger itself; verification depends only on this.
#pragma once

#include <optional>
#include <string>

#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane {

class ArtifactVerificationLedger {
public:
    virtual ~ArtifactVerificationLedger() = default;

    // Stores the record for its root, replacing what was stored. Never throws.
    virtual void record(const ArtifactVerificationRecord& record) = 0;
    // The stored record of the lookup's root when it still holds for the lookup and on disk.
    virtual std::optional<ArtifactVerificationRecord> record(const ArtifactVerificationLookup& lookup) = 0;
    // The record stored for the root as it is.
    virtual std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string& rootPath) = 0;
    // Removes the root's record under every spelling it is kept by. Never throws.
    virtual void forget(const std::string& rootPath) = 0;
};

}  // namespace corvane
