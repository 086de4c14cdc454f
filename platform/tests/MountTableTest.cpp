#include "platform/volumes/MountTable.hpp"
#include "platform/volumes/VolumeProbe.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(MountTableTest, ParsesFieldsOptionalTagsAndEscapes) {
    const std::string text =
        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "35 22 8:17 / /media/My\\040Disk ro,nosuid shared:5 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
        "garbage line\n"
        "40 22 0:30 /sub /bind\\134x rw - tmpfs tmpfs rw\n";
    const auto table = parseMountInfo(text);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].mountPoint, "/");
    EXPECT_EQ(table[0].fsType, "ext4");
    EXPECT_EQ(table[0].major, 254u);
    EXPECT_EQ(table[0].minor, 1u);
    EXPECT_FALSE(table[0].isReadOnly());
    EXPECT_EQ(table[1].mountPoint, "/media/My Disk");
    EXPECT_EQ(table[1].fsType, "vfat");
    EXPECT_EQ(table[1].source, "/dev/sdb1");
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

}  // namespace
}  // namespace corvane
