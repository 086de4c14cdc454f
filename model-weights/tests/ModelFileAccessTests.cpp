/*
 * Opens files through the default access and through a caller's opener, checking the descriptor's
 * flags, the error for a missing file, and that a custom opener's result and exceptions come back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "model-weights/ModelFileAccess.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

TEST(ModelFileAccess, DefaultOpensReadOnlyAndCloseOnExec) {
    TemporaryFolder folder;
    const std::string path = folder.file("weights.bin");
    writeFileAtomically(path, std::string_view("abc"));

    const ModelFileAccess access = ModelFileAccess::defaultAccess();
    EXPECT_EQ(access.identityAssurance, ModelFileAccess::IdentityAssurance::pathReopen);
    const int descriptor = access.open(path);
    ASSERT_GE(descriptor, 0);
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    // The access mode is a field, not a single flag, so it is masked out and compared; O_RDONLY is
    // commonly 0 and could not be tested as a bit.
    EXPECT_EQ(::fcntl(descriptor, F_GETFL) & O_ACCMODE, O_RDONLY);
    char bytes[4] = {};
    // The buffer has room for a fourth byte, so a result of 3 also shows that the file ends there.
    EXPECT_EQ(::read(descriptor, bytes, sizeof bytes), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    ::close(descriptor);
}

TEST(ModelFileAccess, DefaultReportsAMissingFileAsPosixOpen) {
    TemporaryFolder folder;
    const std::string path = folder.file("absent.bin");
    try {
        (void)ModelFileAccess::defaultAccess().open(path);
        FAIL() << "opened a missing file";
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error.errorCase(), StorageCoreError::Case(StorageCoreError::Posix{"open", path, ENOENT}));
    }
}

TEST(ModelFileAccess, CallerOpenersAndTheirErrorsPassThrough) {
    const ModelFileAccess access{ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity,
                                 [](const std::string& path) -> int {
                                     if (path == "refused") throw std::runtime_error("authority refused");
                                     // No file stands behind this number, so the test compares it
                                     // and neither reads nor closes it.
                                     return 42;
                                 }};
    EXPECT_EQ(access.open("layer00/w1.tile"), 42);
    EXPECT_THROW((void)access.open("refused"), std::runtime_error);
    EXPECT_NE(access.identityAssurance, ModelFileAccess::defaultAccess().identityAssurance);
}

}  // namespace
}  // namespace corvane
