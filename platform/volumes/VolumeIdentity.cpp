/*
 * Builds a file's identity from one open descriptor. identify collects statx and fstatfs results,
 * then takes the volume UUID from the kernel or, failing that, derives one from the filesystem
 * type and id. Optional fields stay absent when the system does not report them, and sameVolume
 * leaves the comparison of device and mount id to MountPlace.
 */
#include "platform/volumes/VolumeIdentity.hpp"

#include "platform/volumes/MountPlace.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {
namespace {

// The kernel's FS_IOC_GETFSUUID (Linux 6.5); older headers lack it.
struct FsUuid2 {
    std::uint8_t len;
    std::uint8_t uuid[16];
};
// The request number encodes the size of FsUuid2, so changing the struct's layout would also
// change which request is sent.
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid2);

bool persistentIdFilesystem(long type) {
    // Where long has 32 bits, the btrfs and f2fs numbers come out negative; the cast lets them
    // match their unsigned labels.
    switch (static_cast<unsigned long>(type)) {
        case 0xEF53UL:      // ext2/3/4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0xF2F52010UL:  // f2fs
        case 0x2FC12FC1UL:  // zfs
            return true;
        default:
            return false;
    }
}

std::optional<VolumeUUID> kernelUuid(int fd) {
    FsUuid2 answer{};
    answer.len = 16;
    if (::ioctl(fd, kGetFsUuid, &answer) != 0 || answer.len != 16) return std::nullopt;
    VolumeUUID uuid{};
    std::memcpy(uuid.data(), answer.uuid, 16);
    // An all-zero answer counts as no UUID, which lets identify fall back to the name-based one.
    for (auto byte : uuid)
        if (byte != 0) return uuid;
    return std::nullopt;
}

// A stable UUID named by the filesystem type and id: the twelve bytes of (f_type, f_fsid)
// behind a fixed tag, marked as a version-8 (vendor-defined) UUID.
std::optional<VolumeUUID> nameBasedUuid(const struct statfs& sfs) {
    int fsid[2];
    static_assert(sizeof(fsid) == sizeof(sfs.f_fsid));
    std::memcpy(fsid, &sfs.f_fsid, sizeof fsid);
    if (fsid[0] == 0 && fsid[1] == 0) return std::nullopt;
    VolumeUUID uuid{};
    const std::uint32_t type = static_cast<std::uint32_t>(sfs.f_type);
    std::memcpy(uuid.data(), "CRVN", 4);
    std::memcpy(uuid.data() + 4, &type, 4);
    std::memcpy(uuid.data() + 8, fsid, 8);
    // The version and variant bits overwrite part of the copied data. For btrfs on a little-endian
    // machine byte 6 holds 0x23 and becomes 0x83; a first fsid byte of 0xC5 becomes 0x85.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x80);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return uuid;
}

}  // namespace

bool FileIdentity::sameVolume(const FileIdentity& other) const {
    return MountPlace{device, mountId}.sameMount(MountPlace{other.device, other.mountId});
}

std::optional<FileIdentity> SystemVolumeIdentityProbe::identify(const std::string& path) const {
    // All later queries use this descriptor, so they describe the same file even if the path is
    // replaced meanwhile. O_NONBLOCK keeps a FIFO without a writer from blocking the open, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileIdentity identity;
    struct statx sx {};
    struct statfs sfs {};
    bool ok = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) == 0 &&
              ::fstatfs(fd, &sfs) == 0;
    if (ok) {
        identity.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
        identity.inode = sx.stx_ino;
        // The mask tells which fields the kernel really filled in; an unset bit must leave the
        // optional empty rather than store a meaningless zero.
        if (sx.stx_mask & STATX_MNT_ID) identity.mountId = sx.stx_mnt_id;
        if (sx.stx_mask & STATX_BTIME)
            identity.birthTimeNs =
                static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
        identity.isDirectory = S_ISDIR(sx.stx_mode);
        identity.supportsPersistentIDs = persistentIdFilesystem(sfs.f_type);
        identity.volumeUUID = kernelUuid(fd);
        if (!identity.volumeUUID) identity.volumeUUID = nameBasedUuid(sfs);
    }
    // close may overwrite errno, which callers read to learn why the probe failed.
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    if (!ok) return std::nullopt;
    return identity;
}

const VolumeIdentityProbe& systemVolumeIdentityProbe() {
    static const SystemVolumeIdentityProbe probe;
    return probe;
}

}  // namespace corvane
