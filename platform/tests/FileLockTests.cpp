/*
 * Checks that a FileLock excludes other claims on its path, follows its holder through moves, and
 * creates a file only on request.
 */
#include "platform/files/FileLock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(FileLock, IsExclusiveUntilItsHolderGoesAway) {
    const TemporaryFolder folder("corvane-lock-");
    const std::string path = folder.file(".lock");
    auto held = FileLock::tryExclusive(path, true);
    ASSERT_TRUE(held);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Each open is its own claim, in this process too.
    EXPECT_FALSE(FileLock::tryExclusive(path, false));
    EXPECT_FALSE(FileLock::tryExclusive(path, true));
    // The move takes the claim along, so destroying the emptied source must not release the lock.
    FileLock moved = std::move(*held);
    held.reset();
    EXPECT_FALSE(FileLock::tryExclusive(path, false));
    // Assigning over a held lock releases the old claim, which frees the first path.
    moved = std::move(*FileLock::tryExclusive(folder.file("other"), true));
    EXPECT_TRUE(FileLock::tryExclusive(path, false));
}

TEST(FileLock, AMissingFileIsNotCreatedUnlessAsked) {
    const TemporaryFolder folder("corvane-lock-");
    EXPECT_FALSE(FileLock::tryExclusive(folder.file(".lock"), false));
    struct stat status {};
    EXPECT_NE(::stat(folder.file(".lock").c_str(), &status), 0);
    // A missing parent folder is an error and throws, unlike a lock that is merely unavailable.
    EXPECT_THROW((void)FileLock::tryExclusive(folder.file("missing/.lock"), true), FileError);
}

}  // namespace
}  // namespace corvane
