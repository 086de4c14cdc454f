// Test support: the runtime authority over a folder that a test has written, as a full
// verification of it would grant it. The evidence is read from the disk as the folder stands
// (every regular file below it, with its size, SHA-256 and identity); the probes answer that the
// volume keeps persistent identifiers and has a fixed UUID, whatever the test machine's volume.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane::testing_support {

inline const std::string fixedVolumeUUID = "0f1e2d3c-4b5a-4968-8776-655443322110";

struct FixedVolumeProbes : ArtifactFilesystemProbes {
    std::optional<bool> descriptorSupportsPersistentIDs(int, const std::string&) const override { return true; }
    std::optional<std::string> descriptorPersistentVolumeIdentity(int, const std::string&) const override {
        return fixedVolumeUUID;
    }
};

// Fully verified evidence of every regular file below `folder` (symbolic links are not followed
// and not listed), in ascending path order, on the fixed volume.
ArtifactVerificationEvidence verifiedEvidenceOf(const std::string& folder, const ModelID& model = ModelID::kimiK3);

// The authority over `<location>/<components...>`, whose files are all verified as they are now.
// The location is the registered storage location; the folder must lie below it.
std::shared_ptr<const ArtifactRuntimeAuthority> authorityOverTree(const std::string& location,
                                                                  const std::vector<std::string>& components,
                                                                  const ModelID& model = ModelID::kimiK3);

// The same authority over evidence that `edit` changed first (its model, repository, index or
// completeness identity, as another verification would have recorded them).
std::shared_ptr<const ArtifactRuntimeAuthority> authorityOverTree(
    const std::string& location, const std::vector<std::string>& components,
    const std::function<void(ArtifactVerificationEvidence&)>& edit);

}  // namespace corvane::testing_support
