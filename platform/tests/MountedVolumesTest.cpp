/*
 * Feeds hand-made mount tables to the filter that picks the volumes a user should see, and
 * compares the mount points that are left, in order.
 */
#include <gtest/gtest.h>

#include "platform/volumes/MountedVolumes.hpp"

namespace corvane {
namespace {

MountEntry mount(std::uint64_t id, std::string point, std::string type, std::string source = "/dev/sda1") {
    MountEntry entry;
    entry.mountId = id;
    entry.mountPoint = std::move(point);
    entry.fsType = std::move(type);
    entry.source = std::move(source);
    entry.options = "rw";
    return entry;
}

std::vector<std::string> points(const std::vector<MountEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.mountPoint);
    return out;
}

TEST(MountedVolumes, HidesTheSystemsOwnMountsAndSortsTheRest) {
    // Neither type nor path decides alone: /run/user/1000 is hidden although it is ext4, and
    // /run/media/me/Models is kept although /run is hidden. The root stays although it is an
    // overlay.
    const std::vector<MountEntry> table{
        mount(1, "/", "overlay", "overlay"),
        mount(2, "/proc", "proc"),
        mount(3, "/sys/fs/cgroup", "cgroup2"),
        mount(4, "/dev/shm", "tmpfs"),
        mount(5, "/run", "tmpfs"),
        mount(6, "/run/media/me/Models", "exfat", "/dev/sdb1"),
        mount(7, "/media/me/Backup", "ext4", "/dev/sdc1"),
        mount(8, "/boot/efi", "vfat"),
        mount(9, "/snap/core/1", "squashfs", "/dev/loop0"),
        mount(10, "/data", "xfs"),
        mount(11, "/run/user/1000", "ext4"),
        mount(12, "/tmp", "tmpfs"),
        mount(13, "/mnt/nfs", "nfs4", "server:/x"),
    };
    // The order is by mount point and not by id: /data with id 10 comes before /media/me/Backup
    // with id 7.
    EXPECT_EQ(points(visibleVolumes(table)),
              (std::vector<std::string>{"/", "/data", "/media/me/Backup", "/mnt/nfs", "/run/media/me/Models"}));
}

TEST(MountedVolumes, TheRootIsAlwaysListedAndTheLastMountOverAPointIsInView) {
    // An empty table still yields the root.
    EXPECT_EQ(points(visibleVolumes({})), std::vector<std::string>{"/"});
    const auto visible = visibleVolumes(
        {mount(1, "/", "ext4"), mount(2, "/media/x", "ext4"), mount(3, "/media/x", "vfat", "/dev/sdd1")});
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[1].mountId, 3u);
    // The last mount over a point decides even when it is itself hidden: the tmpfs covers the ext4
    // volume, so only the root is left.
    EXPECT_TRUE(
        visibleVolumes({mount(1, "/", "ext4"), mount(2, "/media/x", "ext4"), mount(3, "/media/x", "tmpfs")}).size() ==
        1);
}

}  // namespace
}  // namespace corvane
