// Reading filesystem identities from open descriptors: the identity of the object (device,
// inode, size and times, refusing the wrong kind, extra hard links and negative sizes), whether
// its volume keeps persistent file identifiers, and the volume's UUID. The evidence checks read
// the filesystem through `ArtifactFilesystemProbes`, which tests may replace.
#pragma once

#include <optional>
#include <string>

#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "platform/volumes/VolumeIdentity.hpp"

namespace corvane {

// The identity of the object open at `descriptor`; `path` names it in errors. Throws
// ArtifactFilesystemEvidenceError: cannotStat, wrongKind ("directory" or "regular file"),
// multipleLinks (a regular file must have exactly one), negativeSize. The device is dev_t as an
// unsigned 64-bit value.
ArtifactFilesystemIdentity filesystemIdentity(int descriptor, const std::string& path, bool expectDirectory);

// Whether the volume holding the descriptor's object keeps file identities across remounts;
// absent when it does not say. Throws cannotStat when the volume cannot be queried.
std::optional<bool> descriptorSupportsPersistentIDs(int descriptor, const std::string& path,
                                                    const VolumeIdentityProbe& volumes = systemVolumeIdentityProbe());

// The volume's UUID in canonical lower-case text; absent when it has none. Throws cannotStat.
std::optional<std::string> descriptorPersistentVolumeIdentity(
    int descriptor, const std::string& path, const VolumeIdentityProbe& volumes = systemVolumeIdentityProbe());

class ArtifactFilesystemProbes {
public:
    virtual ~ArtifactFilesystemProbes() = default;
    // Runs between the two passes over the evidence's files; nothing in production.
    virtual void afterFileChecks() const {}
    virtual std::optional<bool> descriptorSupportsPersistentIDs(int descriptor, const std::string& path) const;
    virtual std::optional<std::string> descriptorPersistentVolumeIdentity(int descriptor,
                                                                          const std::string& path) const;
    virtual ArtifactFilesystemIdentity identity(int descriptor, const std::string& path, bool expectDirectory) const;
};

// The production probes: the operations above over the system's volume identities.
const ArtifactFilesystemProbes& productionFilesystemProbes();

}  // namespace corvane
