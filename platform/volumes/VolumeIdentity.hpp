// Identity of a file and of the volume it lives on: device number, inode, birth time, mount id and the
// volume UUID (FS_IOC_GETFSUUID, else a name-based UUID from fstatfs's f_type and f_fsid).
// Shared by bookmarks, verification and removal; the probe is an injectable seam.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// Same bytes as Uuid::Bytes; Uuid(uuid).text() gives its canonical text.
using VolumeUUID = std::array<std::uint8_t, 16>;

struct FileIdentity {
    std::uint64_t device = 0;  // dev_t as an unsigned 64-bit value
    std::uint64_t inode = 0;
    std::optional<std::uint64_t> mountId;
    std::optional<VolumeUUID> volumeUUID;
    // Creation time in nanoseconds since the epoch, where the filesystem records one: it
    // tells a re-created item from the original when the inode number is reused.
    std::optional<std::int64_t> birthTimeNs;
    bool isDirectory = false;
    // Whether the filesystem keeps file identities across remounts (ext2/3/4, xfs, btrfs,
    // f2fs, zfs) rather than making them up per mount (vfat, exfat, nfs, cifs, fuse, overlay).
    bool supportsPersistentIDs = false;

    // Same volume: same device and, where both know it, same mount (bind mounts differ).
    bool sameVolume(const FileIdentity& other) const;
};

class VolumeIdentityProbe {
public:
    virtual ~VolumeIdentityProbe() = default;
    // Absent when the path cannot be examined (missing, no access); errno is left set.
    virtual std::optional<FileIdentity> identify(const std::string& path) const = 0;
};

class SystemVolumeIdentityProbe final : public VolumeIdentityProbe {
public:
    std::optional<FileIdentity> identify(const std::string& path) const override;
};

const VolumeIdentityProbe& systemVolumeIdentityProbe();

}  // namespace corvane
