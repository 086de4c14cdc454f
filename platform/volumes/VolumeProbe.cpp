/*
 * Gathers the facts of the volume behind a path in layers. statvfs supplies the capacities and the
 * read-only flag, the mount table the mount point and type, sysfs the link facts and udev the
 * label. Only a failing statvfs makes the whole answer absent; a later source that yields nothing
 * leaves its own fields empty.
 */
#include "platform/volumes/VolumeProbe.hpp"

#include <libudev.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> firstLineOfProbedFile(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// Sizes beyond the signed 64-bit range become absent instead of wrapping. With 4096-byte blocks,
// 2^51 blocks make 2^63 bytes, one more than INT64_MAX, and are rejected.
std::optional<std::int64_t> checkedBytes(std::uint64_t blocks, std::uint64_t blockSize) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(blocks, blockSize, &bytes) || bytes > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

std::optional<std::string> udevLabel(std::uint32_t major, std::uint32_t minor) {
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context) return std::nullopt;
    // Declared after the context so that it is released first.
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> device(
        udev_device_new_from_devnum(context.get(), 'b', makedev(major, minor)), &udev_device_unref);
    if (!device) return std::nullopt;
    const char* label = udev_device_get_property_value(device.get(), "ID_FS_LABEL");
    if (!label || !*label) return std::nullopt;
    // The label's memory belongs to the udev device, so it must be copied before the device is
    // released on return.
    return std::string(label);
}

// The order of the tests decides the answer, because a sysfs path names each bus on the way to the
// device. A USB disk at "/sys/devices/pci0000:00/0000:00:14.0/usb2/..." also contains "/pci", so
// the general PCI test has to come last. An empty string means that no known bus was found.
std::string interconnectOf(const std::string& devicePath) {
    if (devicePath.find("/thunderbolt") != std::string::npos) return "Thunderbolt";
    if (devicePath.find("/usb") != std::string::npos) return "USB";
    if (devicePath.find("/virtio") != std::string::npos) return "Virtio";
    if (devicePath.find("/nvme") != std::string::npos) return "PCI-Express";
    if (devicePath.find("/ata") != std::string::npos) return "SATA";
    if (devicePath.find("/pci") != std::string::npos) return "PCI-Express";
    return "";
}

}  // namespace

std::optional<BlockDeviceFacts> blockDeviceFacts(std::uint32_t major, std::uint32_t minor,
                                                 const std::string& sysfsRoot) {
    std::error_code ec;
    fs::path device =
        fs::canonical(fs::path(sysfsRoot) / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
    if (ec) return std::nullopt;
    // Follow device-mapper and md stacks down to a physical device (bounded).
    for (int depth = 0; depth < 8; ++depth) {
        fs::path slaves = device / "slaves";
        fs::directory_iterator it(slaves, ec);
        // A missing slaves folder and an empty one both mean that the bottom of the stack is
        // reached. Otherwise the first entry listed is followed, so a volume spanning several
        // disks is described by just one of them.
        if (ec || it == fs::directory_iterator()) break;
        fs::path next = fs::canonical(it->path(), ec);
        if (ec) break;
        device = next;
    }
    // A partition's flags live on its disk.
    if (fs::exists(device / "partition", ec)) device = device.parent_path();

    BlockDeviceFacts facts;
    facts.kernelName = device.filename().string();
    if (auto removable = firstLineOfProbedFile(device / "removable")) facts.removable = *removable == "1";
    const std::string path = device.string();
    std::string interconnect = interconnectOf(path);
    if (!interconnect.empty()) facts.interconnect = interconnect;
    facts.external = interconnect == "USB" || interconnect == "Thunderbolt";
    return facts;
}

LinuxVolumeProbe::LinuxVolumeProbe(std::string sysfsRoot, std::string mountInfoPath)
    : sysfsRoot(std::move(sysfsRoot)), mountInfoPath(std::move(mountInfoPath)) {}

std::optional<VolumeValues> LinuxVolumeProbe::values(const std::string& path) const {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    VolumeValues values;
    // Block counts are in units of f_frsize; f_bsize stands in when that is zero.
    const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    values.totalBytes = checkedBytes(vfs.f_blocks, unit);
    // f_bavail leaves out blocks reserved for privileged users, so this can be less than the free
    // space.
    values.availableBytes = checkedBytes(vfs.f_bavail, unit);
    values.isReadOnly = (vfs.f_flag & ST_RDONLY) != 0;

    const auto table = readMountTable(mountInfoPath);
    const auto mount = mountContaining(path, table);
    if (!mount) return values;
    values.mountPath = mount->mountPoint;
    values.fsType = mount->fsType;

    std::optional<BlockDeviceFacts> block;
    // Major 0 marks mounts without a block device of their own, such as tmpfs or network mounts.
    // Their removable, ejectable and internal flags stay absent, which is different from false.
    if (mount->major != 0) block = blockDeviceFacts(mount->major, mount->minor, sysfsRoot);
    if (block) {
        const bool removable = block->removable.value_or(false);
        values.isRemovable = removable;
        values.isEjectable = removable || block->external;
        values.isInternal = !(removable || block->external);
    }

    // The file system's label, else the mount point's last path piece. A volume with neither (the
    // unlabelled root) reports no name, so callers name it by its folder or mount path rather than
    // by a kernel device name such as "vda".
    if (mount->major != 0) values.name = udevLabel(mount->major, mount->minor);
    if (!values.name) {
        // "/media/STICK" gives "STICK", while "/" has an empty last piece and leaves the name
        // absent.
        const std::string last = fs::path(mount->mountPoint).filename().string();
        if (!last.empty()) values.name = last;
    }
    return values;
}

const VolumeProbe& systemVolumeProbe() {
    static const LinuxVolumeProbe probe;
    return probe;
}

}  // namespace corvane
