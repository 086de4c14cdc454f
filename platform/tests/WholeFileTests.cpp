/*
 * Checks that readWholeFile returns a file's exact bytes and throws a FileError naming the failed
 * step or the wrong kind of file.
 */
#include "platform/files/WholeFile.hpp"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// Allows 1048576 bytes. The label reappears in the error text as "a test file must be a regular
// file".
constexpr FileReadCap wholeFileTestCap{"test file", 1 << 20};

TEST(WholeFile, ReadsEveryByteIncludingNulsAndEmptyFiles) {
    TemporaryFolder folder;
    // The explicit length keeps the NUL. The total of 70003 bytes exceeds 64 KiB, so a reader that
    // stopped after one buffer of that size would be caught.
    const std::string content = std::string("a\0b", 3) + std::string(70000, 'x');
    const std::string path = folder.path() + "/data";
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(readWholeFile(path, wholeFileTestCap), content);

    const std::string empty = folder.path() + "/empty";
    std::ofstream(empty, std::ios::binary).flush();
    EXPECT_EQ(readWholeFile(empty, wholeFileTestCap), "");
}

TEST(WholeFile, MissingFileIsAFileErrorNamingOpen) {
    TemporaryFolder folder;
    const std::string path = folder.path() + "/absent";
    // Catching by hand gives access to the error's value; FAIL covers the case where nothing is
    // thrown.
    try {
        readWholeFile(path, wholeFileTestCap);
        FAIL() << "expected FileError";
    } catch (const FileError& error) {
        EXPECT_EQ(error, FileError::fromErrno("open", path, ENOENT));
    }
}

TEST(WholeFile, FolderIsRefusedAsNotARegularFile) {
    TemporaryFolder folder;
    try {
        readWholeFile(folder.path(), wholeFileTestCap);
        FAIL() << "expected FileError";
    } catch (const FileError& error) {
        // A folder can be opened for reading on Linux, so the refusal has to rest on the file's
        // type.
        EXPECT_EQ(error.kind(), FileError::Kind::notARegularFile);
        EXPECT_EQ(std::string(error.what()),
                  "not a regular file: '" + folder.path() + "' (a test file must be a regular file, this is a folder)");
    }
}

}  // namespace
}  // namespace corvane
