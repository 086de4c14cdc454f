#include "platform/files/WholeFile.hpp"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(WholeFile, ReadsEveryByteIncludingNulsAndEmptyFiles) {
    TemporaryFolder folder;
    const std::string content = std::string("a\0b", 3) + std::string(70000, 'x');
    const std::string path = folder.path() + "/data";
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(readWholeFile(path), content);

    const std::string empty = folder.path() + "/empty";
    std::ofstream(empty, std::ios::binary).flush();
    EXPECT_EQ(readWholeFile(empty), "");
}

TEST(WholeFile, MissingFileIsAFileErrorNamingOpen) {
    TemporaryFolder folder;
    const std::string path = folder.path() + "/absent";
    try {
        readWholeFile(path);
        FAIL() << "expected FileError";
    } catch (const FileError& error) {
        EXPECT_EQ(error, FileError::fromErrno("open", path, ENOENT));
    }
}

TEST(WholeFile, FolderIsRefusedWithItsErrno) {
    TemporaryFolder folder;
    try {
        readWholeFile(folder.path());
        FAIL() << "expected FileError";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EISDIR);
    }
}

}  // namespace
}  // namespace corvane
