/*
 * Asks statx for mode, size, device and mount id, and turns the answer into one facts record,
 * whether the object is given by descriptor or by name.
 */
#include "platform/volumes/MountPlace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace corvane {
namespace {

std::optional<MountedObjectFacts> statxFacts(int directory, const char* name, int flags) noexcept {
    struct statx sx {};
    if (::statx(directory, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MNT_ID, &sx) !=
        0)
        return std::nullopt;
    MountedObjectFacts facts;
    facts.mode = sx.stx_mode;
    facts.sizeBytes = sx.stx_size;
    facts.place.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    // The returned mask tells whether the kernel filled in the mount id; without that bit the
    // field stays absent instead of passing for a real id.
    if (sx.stx_mask & STATX_MNT_ID) facts.place.mountId = sx.stx_mnt_id;
    return facts;
}

}  // namespace

bool MountPlace::sameMount(const MountPlace& other) const noexcept {
    if (device != other.device) return false;
    if (mountId && other.mountId) return *mountId == *other.mountId;
    // With an id missing on either side the device alone decides, so this can be true where
    // operator== is false.
    return true;
}

std::optional<MountedObjectFacts> descriptorMountedFacts(int descriptor) noexcept {
    // AT_EMPTY_PATH makes the empty name stand for the descriptor itself.
    return statxFacts(descriptor, "", AT_EMPTY_PATH);
}

bool descriptorsOnSameMount(int first, int second) noexcept {
    const auto a = descriptorMountedFacts(first);
    const auto b = descriptorMountedFacts(second);
    return a && b && a->place.sameMount(b->place);
}

std::optional<MountedObjectFacts> mountedFactsAt(int directory, const std::string& name) noexcept {
    return statxFacts(directory, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

}  // namespace corvane
