/*
 * Checks what the system probe reports for real paths, and how FileIdentity decides whether two
 * paths lie on one volume. The rule itself is tested on hand-made values, so no mount is needed.
 */
#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/volumes/VolumeIdentity.hpp"

namespace corvane {
namespace {

TEST(VolumeIdentityTest, AFolderAndItsFileShareAVolumeAndAStableUuid) {
    TemporaryFolder folder;
    std::ofstream(folder.file("f")) << "x";
    const auto& probe = systemVolumeIdentityProbe();
    const auto dir = probe.identify(folder.path());
    const auto file = probe.identify(folder.file("f"));
    ASSERT_TRUE(dir && file);
    EXPECT_TRUE(dir->isDirectory);
    EXPECT_FALSE(file->isDirectory);
    EXPECT_TRUE(dir->sameVolume(*file));
    // The inode tells the two entries apart, while the volume comparison ignores it.
    EXPECT_NE(dir->inode, file->inode);
    EXPECT_EQ(dir->volumeUUID, probe.identify(folder.path())->volumeUUID);
    EXPECT_TRUE(dir->volumeUUID.has_value());
    EXPECT_TRUE(dir->mountId.has_value());

    // Asks the system for the filesystem type directly, so the expectation follows whatever holds
    // the temporary folder: true for the listed types, false for others.
    struct statfs facts {};
    ASSERT_EQ(::statfs(folder.path().c_str(), &facts), 0);
    const bool allowListed = facts.f_type == 0xEF53 || facts.f_type == 0x58465342 || facts.f_type == 0x9123683E ||
                             facts.f_type == 0xF2F52010 || facts.f_type == 0x2FC12FC1;
    EXPECT_EQ(dir->supportsPersistentIDs, allowListed);
}

TEST(VolumeIdentityTest, PseudoFilesystemsKeepNoPersistentIds) {
    const auto proc = systemVolumeIdentityProbe().identify("/proc");
    ASSERT_TRUE(proc);
    EXPECT_FALSE(proc->supportsPersistentIDs);
    EXPECT_FALSE(proc->sameVolume(*systemVolumeIdentityProbe().identify("/")));
}

// The device must match in any case. Mount ids count only when both sides have one, so 1 against 2
// differs, while 1 against none falls back to the device.
TEST(VolumeIdentityTest, ADifferentMountOfOneDeviceIsAnotherVolume) {
    FileIdentity a;
    a.device = 7;
    a.mountId = 1;
    FileIdentity b = a;
    EXPECT_TRUE(a.sameVolume(b));
    b.mountId = 2;  // a bind mount of the same filesystem
    EXPECT_FALSE(a.sameVolume(b));
    b.mountId.reset();
    EXPECT_TRUE(a.sameVolume(b));
    b.device = 8;
    EXPECT_FALSE(a.sameVolume(b));
}

TEST(VolumeIdentityTest, NothingAtThePathLeavesErrnoSet) {
    // Cleared first, so that a leftover ENOENT cannot satisfy the check below.
    errno = 0;
    EXPECT_FALSE(systemVolumeIdentityProbe().identify("/nonexistent/corvane"));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace corvane
