#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>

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
    EXPECT_EQ(::fcntl(descriptor, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
    char bytes[4] = {};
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

// Kinds of object the default access refuses: each in words naming the path, at once (a FIFO with
// no writer never blocks the open), with no descriptor left open.
struct NotRegularCase {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string words;
};

void PrintTo(const NotRegularCase& c, std::ostream* out) { *out << c.name; }

class ModelFileAccessRefusal : public ::testing::TestWithParam<NotRegularCase> {};

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_P(ModelFileAccessRefusal, RefusesInWordsWithoutBlocking) {
    TemporaryFolder folder;
    const std::string path = folder.file("layer00-w1.mxfp4tile");
    GetParam().make(path);
    const std::size_t before = openDescriptorCount();
    auto opened = std::async(std::launch::async, [&path]() -> std::string {
        try {
            const int descriptor = ModelFileAccess::defaultAccess().open(path);
            ::close(descriptor);
            return "opened";
        } catch (const StorageCoreError& error) {
            return error.what();
        }
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release an open that waits for a writer, so that the test ends and says why.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "the open of " << path << " blocked";
    }
    const std::string outcome = opened.get();
    EXPECT_NE(outcome.find("'" + path + "' " + GetParam().words), std::string::npos) << outcome;
    EXPECT_EQ(openDescriptorCount(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ModelFileAccessRefusal,
    ::testing::Values(
        NotRegularCase{"Fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                       "is a FIFO, not a regular file"},
        NotRegularCase{"LinkToDevZero",
                       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
                       "is a symbolic link, which a weight file may not be"},
        NotRegularCase{"LinkToARegularFile",
                       [](const std::string& path) {
                           writeFileAtomically(path + ".real", std::string_view("abc"));
                           std::filesystem::create_symlink(path + ".real", path);
                       },
                       "is a symbolic link, which a weight file may not be"},
        NotRegularCase{"Folder", [](const std::string& path) { std::filesystem::create_directory(path); },
                       "is a folder, not a regular file"}),
    [](const ::testing::TestParamInfo<NotRegularCase>& info) { return info.param.name; });

TEST(ModelFileAccess, CallerOpenersAndTheirErrorsPassThrough) {
    const ModelFileAccess access{ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity,
                                 [](const std::string& path) -> int {
                                     if (path == "refused") throw std::runtime_error("authority refused");
                                     return 42;
                                 }};
    EXPECT_EQ(access.open("layer00/w1.tile"), 42);
    EXPECT_THROW((void)access.open("refused"), std::runtime_error);
    EXPECT_NE(access.identityAssurance, ModelFileAccess::defaultAccess().identityAssurance);
}

}  // namespace
}  // namespace corvane
