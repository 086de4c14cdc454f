/*
 * Checks which bus and position the hardware probe reports for the disk behind a path, without
 * needing that hardware. Each test builds a fake sysfs tree and a one-line mount table in a
 * temporary folder, and the probe goes from the path's real mount id to the table entry, to the
 * device number, to the disk's directory.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"
#include "storage-locations/assessment/LinkClassification.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Returns 0 when no id is available. The mask has to be checked as well as the return value,
// because statx can succeed on a kernel that does not fill in this field.
std::uint64_t mountIdOf(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return 0;
    return sx.stx_mnt_id;
}

// A sysfs tree with one disk behind each bus the probe names, and a mount table whose one entry
// (the mount that holds the test's own folder) is backed by the device the case chooses.
struct SysfsCase {
    std::string name;
    std::string device;  // "MAJ:MIN" in the fake tree
    std::string source;  // the mount's source
    std::optional<HardwareLinkFacts> expected;
};
std::ostream& operator<<(std::ostream& out, const SysfsCase& c) { return out << c.name; }

class SysfsProbe : public ::testing::TestWithParam<SysfsCase> {};

// Lays out one disk as sysfs does: a "removable" file on the disk, a "partition" file in the
// partition's directory, and a link from dev/block/MAJ:MIN to that partition. create_directories
// must come first, since an ofstream does not create missing parents.
void disk(const fs::path& root, const std::string& devicePath, const std::string& number, bool removable,
          const std::string& partition) {
    const fs::path diskPath = root / devicePath;
    fs::create_directories(diskPath / partition);
    std::ofstream(diskPath / "removable") << (removable ? "1\n" : "0\n");
    std::ofstream(diskPath / partition / "partition") << "1\n";
    fs::create_directories(root / "dev/block");
    fs::create_directory_symlink(diskPath / partition, root / "dev/block" / number);
}

TEST_P(SysfsProbe, ReportsTheBusAndWhereTheDeviceSits) {
    TemporaryFolder folder;
    const std::uint64_t mountId = mountIdOf(folder.path());
    if (mountId == 0) GTEST_SKIP() << "this kernel reports no mount ids";
    const fs::path sys = folder.file("sys");
    disk(sys, "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/sda", "8:1", false,
         "sda1");
    disk(sys, "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "259:2", false, "nvme0n1p2");
    disk(sys, "devices/pci0000:00/0000:00:17.0/ata1/host1/target1:0:0/1:0:0:0/block/sdb", "8:17", true, "sdb1");
    // A mapped device over the SATA disk's partition.
    fs::create_directories(sys / "devices/virtual/block/dm-0/slaves");
    // The slaves link is the mapped device's only tie to real hardware, so the probe must follow
    // it to sdb1 to find a bus.
    fs::create_directory_symlink(sys / "devices/pci0000:00/0000:00:17.0/ata1/host1/target1:0:0/1:0:0:0/block/sdb/sdb1",
                                 sys / "devices/virtual/block/dm-0/slaves/sdb1");
    fs::create_directory_symlink(sys / "devices/virtual/block/dm-0", sys / "dev/block/253:0");

    const auto& c = GetParam();
    // The id must be the real one of the temporary folder's mount, because the probe is asked
    // about that real path. The lone "-" ends the optional fields, of which there are none here;
    // file system type and source follow it.
    std::ofstream(folder.file("mountinfo")) << mountId << " 1 " << c.device << " / / rw - ext4 " << c.source << " rw\n";
    const SysfsHardwareProbe probe(sys.string(), folder.file("mountinfo"));
    EXPECT_EQ(probe.probeLink(folder.path()), c.expected);
}

// The USB disk is external although its removable flag is 0, and the SATA disk is external because
// its flag is 1. The mapped device takes bus and position from its slave but keeps its own name,
// the source without "/dev/". A source outside /dev gives nothing even though 8:1 exists in the
// tree, and so does 9:9, which has no link there.
INSTANTIATE_TEST_SUITE_P(Devices, SysfsProbe,
                         ::testing::Values(SysfsCase{"UsbDiskIsExternal", "8:1", "/dev/sda1",
                                                     HardwareLinkFacts{"USB", "External", "sda1"}},
                                           SysfsCase{"NvmeIsInternal", "259:2", "/dev/nvme0n1p2",
                                                     HardwareLinkFacts{"PCI-Express", "Internal", "nvme0n1p2"}},
                                           SysfsCase{"RemovableSataIsExternal", "8:17", "/dev/sdb1",
                                                     HardwareLinkFacts{"SATA", "External", "sdb1"}},
                                           SysfsCase{"MappedDeviceFollowsItsSlave", "253:0", "/dev/mapper/vault",
                                                     HardwareLinkFacts{"SATA", "External", "mapper/vault"}},
                                           SysfsCase{"SourceOutsideDev", "8:1", "tmpfs", std::nullopt},
                                           SysfsCase{"UnknownDevice", "9:9", "/dev/md9", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(UndeterminedProbe, ReportsNothing) { EXPECT_FALSE(UndeterminedHardwareProbe().probeLink("/")); }

}  // namespace
}  // namespace corvane
