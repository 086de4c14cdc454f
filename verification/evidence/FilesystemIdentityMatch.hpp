// How a live filesystem identity is compared with a recorded one, and the key (device, inode)
// that finds two paths leading to one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "verification/evidence/ArtifactVerificationEvidence.hpp"

namespace corvane {

struct ArtifactFilesystemObjectKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    static ArtifactFilesystemObjectKey of(const ArtifactFilesystemIdentity& identity) noexcept {
        return {identity.device, identity.inode};
    }
    auto operator<=>(const ArtifactFilesystemObjectKey&) const = default;
};

// Inode, size and both times (seconds and nanoseconds) equal; the device numbers too unless the
// evidence recorded the volume's UUID, which is then checked on its own and stands for the device.
bool matchesEvidence(const ArtifactFilesystemIdentity& live, const ArtifactFilesystemIdentity& recorded,
                     const std::optional<ArtifactPersistentVolumeIdentity>& persistentVolume) noexcept;

}  // namespace corvane

template <>
struct std::hash<corvane::ArtifactFilesystemObjectKey> {
    std::size_t operator()(const corvane::ArtifactFilesystemObjectKey& key) const noexcept {
        const std::size_t first = std::hash<std::uint64_t>{}(key.device);
        return first ^ (std::hash<std::uint64_t>{}(key.inode) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};
