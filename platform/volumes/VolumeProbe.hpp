// Facts of the volume that holds a path: name, mount point, filesystem type, capacities and
// the internal/removable/ejectable/read-only flags, from the mount table, statvfs, sysfs and
// udev. The probe is a seam; the sysfs root and mount table are injectable for tests.
#pragma once

#include "platform/volumes/MountTable.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct VolumeValues {
    std::optional<std::string> name;
    std::optional<std::string> mountPath;
    std::optional<std::string> fsType;
    std::optional<std::int64_t> totalBytes;
    std::optional<std::int64_t> availableBytes;
    // What the system could make free for important work; Linux has no such figure.
    std::optional<std::int64_t> availableBytesForImportantUsage;
    std::optional<bool> isInternal;
    std::optional<bool> isRemovable;
    std::optional<bool> isEjectable;
    std::optional<bool> isReadOnly;
};

// Link facts of a block device: removable flag, interconnect ("PCI-Express", "SATA", "USB",
// "Thunderbolt", "Virtio") and whether it sits behind an external bus. dm and md devices are
// followed to their first underlying device.
struct BlockDeviceFacts {
    std::optional<bool> removable;
    std::optional<std::string> interconnect;
    bool external = false;
    std::string kernelName;  // "vda", "nvme0n1", ...
};

std::optional<BlockDeviceFacts> blockDeviceFacts(std::uint32_t major, std::uint32_t minor,
                                                 const std::string& sysfsRoot = "/sys");

class VolumeProbe {
public:
    virtual ~VolumeProbe() = default;
    // Absent when the path does not exist or its volume cannot be queried.
    virtual std::optional<VolumeValues> values(const std::string& path) const = 0;
};

class LinuxVolumeProbe final : public VolumeProbe {
public:
    explicit LinuxVolumeProbe(std::string sysfsRoot = "/sys", std::string mountInfoPath = "/proc/self/mountinfo");
    std::optional<VolumeValues> values(const std::string& path) const override;

private:
    std::string sysfsRoot;
    std::string mountInfoPath;
};

const VolumeProbe& systemVolumeProbe();

}  // namespace corvane
