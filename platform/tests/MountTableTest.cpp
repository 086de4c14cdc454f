/*
 * Checks how mountinfo text becomes table rows, how a path finds its mount and what the volume
 * probe reports. The parser gets fixed text, and the lookup and the probe are then tried on this
 * machine's root. The naming cases use an invented sysfs tree and a one-line mount table in a
 * temporary folder, so no real disk or label matters.
 */
#include "platform/volumes/MountTable.hpp"
#include "platform/volumes/VolumeProbe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(MountTableTest, ParsesFieldsOptionalTagsAndEscapes) {
    // The lines carry one, two and no optional tags, so the type and source can be found only by
    // the lone dash and not by a fixed column. The kernel writes a space as octal 040 and a
    // backslash as octal 134.
    const std::string text =
        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "35 22 8:17 / /media/My\\040Disk ro,nosuid shared:5 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
        "garbage line\n"
        "40 22 0:30 /sub /bind\\134x rw - tmpfs tmpfs rw\n";
    const auto table = parseMountInfo(text);
    // Four lines give three rows: one that can't be parsed is dropped and those after it are still
    // read.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].mountPoint, "/");
    EXPECT_EQ(table[0].fsType, "ext4");
    EXPECT_EQ(table[0].major, 254u);
    EXPECT_EQ(table[0].minor, 1u);
    EXPECT_FALSE(table[0].isReadOnly());
    EXPECT_EQ(table[1].mountPoint, "/media/My Disk");
    EXPECT_EQ(table[1].fsType, "vfat");
    EXPECT_EQ(table[1].source, "/dev/sdb1");
    // The mount's own options say ro while the options after the dash say rw; the mount's own
    // decide.
    EXPECT_TRUE(table[1].isReadOnly());
    EXPECT_EQ(table[2].root, "/sub");
    EXPECT_EQ(table[2].mountPoint, "/bind\\x");
}

TEST(MountTableTest, FindsTheRootMountOfThisMachine) {
    const auto table = readMountTable();
    ASSERT_FALSE(table.empty());
    auto mount = mountContaining("/", table);
    ASSERT_TRUE(mount.has_value());
    EXPECT_EQ(mount->mountPoint, "/");
    // A path that doesn't exist has no mount; it does not fall back to the root that would contain
    // it.
    EXPECT_FALSE(mountContaining("/no/such/path/here", table).has_value());
}

TEST(VolumeProbeTest, RootVolumeHasCapacitiesAndAType) {
    auto values = systemVolumeProbe().values("/");
    ASSERT_TRUE(values.has_value());
    ASSERT_TRUE(values->totalBytes.has_value());
    ASSERT_TRUE(values->availableBytes.has_value());
    EXPECT_GT(*values->totalBytes, 0);
    EXPECT_LE(*values->availableBytes, *values->totalBytes);
    EXPECT_TRUE(values->fsType.has_value());
    EXPECT_EQ(values->mountPath, "/");
    EXPECT_FALSE(values->availableBytesForImportantUsage.has_value());
    EXPECT_FALSE(systemVolumeProbe().values("/no/such/path").has_value());
}

struct VolumeNameCase {
    const char* name;
    // The mount table's one line; "{id}" stands for the mount id of the folder the test asks about
    // (the probe finds a path's mount by it) and "{folder}" for that folder.
    std::string mountLine;
    std::optional<std::string> expected;
};

// GoogleTest finds this overload by its name and prints a case by it in place of the struct's raw
// bytes.
void PrintTo(const VolumeNameCase& c, std::ostream* out) { *out << c.name; }

class VolumeNames : public ::testing::TestWithParam<VolumeNameCase> {};

// A volume is named by its label or its mount point's last path piece; an unlabelled root has no
// name (never the kernel's device name or the mount source). The device numbers are ones no
// device has, so udev knows no label for them.
TEST_P(VolumeNames, ComeFromTheLabelOrTheLastPathPiece) {
    TemporaryFolder folder{"corvane-volume-names-"};
    const std::filesystem::path root(folder.path());
    const std::filesystem::path sysfs = root / "sys";
    const std::filesystem::path disk = sysfs / "devices/virtual/block/vda";
    std::filesystem::create_directories(disk);
    std::ofstream(disk / "removable") << "0\n";
    std::filesystem::create_directories(sysfs / "dev/block");
    // In sysfs, dev/block holds links named major:minor that lead to the device's folder. The
    // number has to match the one in the cases' mount lines.
    std::filesystem::create_directory_symlink(disk, sysfs / "dev/block/259:999999");
    const std::filesystem::path asked = root / "models";
    std::filesystem::create_directories(asked);
    struct statx facts {};
    ASSERT_EQ(::statx(AT_FDCWD, asked.c_str(), 0, STATX_MNT_ID, &facts), 0);
    // The kernel sets this bit only if it filled in the mount id. Without it the id below would
    // mean nothing.
    ASSERT_TRUE(facts.stx_mask & STATX_MNT_ID);
    std::string line = GetParam().mountLine;
    // The row is invented but carries the real mount id of the asked folder, so the probe's lookup
    // by id lands on it. Each case must contain the id marker, since replacing at npos throws.
    line.replace(line.find("{id}"), 4, std::to_string(facts.stx_mnt_id));
    if (const auto at = line.find("{folder}"); at != std::string::npos) line.replace(at, 8, asked.string());
    const std::filesystem::path mountInfo = root / "mountinfo";
    std::ofstream(mountInfo) << line << "\n";

    const LinuxVolumeProbe probe(sysfs.string(), mountInfo.string());
    const auto values = probe.values(asked.string());
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->name, GetParam().expected);
}

// The first two rows are mounted at the root and get no name. The third is mounted at the asked
// folder, whose last piece is "models". Case names become part of the test names, so they keep to
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeNames,
    ::testing::Values(
        VolumeNameCase{"UnlabelledRootOnADisk", "{id} 1 259:999999 / / rw - ext4 /dev/vda rw", std::nullopt},
        VolumeNameCase{"RootWithoutADevice", "{id} 1 0:31 / / rw - overlay overlay rw", std::nullopt},
        VolumeNameCase{"MountPointPiece", "{id} 1 259:999999 / {folder} rw - ext4 /dev/vda rw", "models"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
