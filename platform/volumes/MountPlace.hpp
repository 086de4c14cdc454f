// The mount an open object, or a name below an open folder, was reached through: its device number
// and, where the kernel reports it, the mount id (statx STATX_MNT_ID). A folder bind-mounted inside
// another one on the same device has the same device number but a different mount id, so walks and
// checks that must stay inside one folder compare both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct MountPlace {
    std::uint64_t device = 0;  // dev_t as an unsigned 64-bit value
    std::optional<std::uint64_t> mountId;

    // Same device and, where both know it, the same mount.
    bool sameMount(const MountPlace& other) const noexcept;
    bool operator==(const MountPlace&) const = default;
};

// What statx reports for one object without following a final symbolic link or triggering an
// automount: its mode, size and mount place.
struct MountedObjectFacts {
    std::uint32_t mode = 0;  // st_mode bits
    std::uint64_t sizeBytes = 0;
    MountPlace place;
};

// The facts of the object open at `descriptor`; absent with errno set when statx fails.
std::optional<MountedObjectFacts> descriptorMountedFacts(int descriptor) noexcept;

// The facts of `name` in the folder open at `directory` (a symbolic link is described, not
// followed); absent with errno set when statx fails.
std::optional<MountedObjectFacts> mountedFactsAt(int directory, const std::string& name) noexcept;

// Whether the objects open at the two descriptors were reached through the same mount; false when
// either cannot be examined.
bool descriptorsOnSameMount(int first, int second) noexcept;

}  // namespace corvane
