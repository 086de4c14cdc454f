/*
 * Decides from metadata alone whether a live object is still the recorded one, without reading its
 * content.
 */
#include "verification/evidence/FilesystemIdentityMatch.hpp"

namespace corvane {

bool matchesEvidence(const ArtifactFilesystemIdentity& live, const ArtifactFilesystemIdentity& recorded,
                     const std::optional<ArtifactPersistentVolumeIdentity>& persistentVolume) noexcept {
    // Device numbers can differ between mounts, so they count only when no volume UUID was
    // recorded.
    if (!persistentVolume && live.device != recorded.device) return false;
    // The status change time also moves when a file is rewritten and its modification time is then
    // set back.
    return live.inode == recorded.inode && live.sizeBytes == recorded.sizeBytes &&
           live.modificationSeconds == recorded.modificationSeconds &&
           live.modificationNanoseconds == recorded.modificationNanoseconds &&
           live.statusChangeSeconds == recorded.statusChangeSeconds &&
           live.statusChangeNanoseconds == recorded.statusChangeNanoseconds;
}

}  // namespace corvane
