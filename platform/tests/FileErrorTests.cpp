/*
 * Pins the message, errno and equality of FileError values, whether made from a failed call's
 * errno or from a named kind.
 */
#include "platform/files/FileError.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(FileError, DescribesWithTheSystemText) {
    const FileError error = FileError::fromErrno("open", "/x", ENOENT);
    // The expected text is built from strerror, so it holds whatever wording the system uses.
    EXPECT_EQ(error.what(), std::string("open failed for '/x': ") + std::strerror(ENOENT) + " (errno " +
                                std::to_string(ENOENT) + ")");
    EXPECT_EQ(error.errorNumber(), ENOENT);
    EXPECT_TRUE(error.isNoSuchFile());
    EXPECT_EQ(systemErrorText(EACCES), std::strerror(EACCES));
}

TEST(FileError, NamedKindsAndEquality) {
    const FileError missing = FileError::named(FileError::Kind::noSuchFile, "/m");
    EXPECT_EQ(missing.what(), std::string("no such file: '/m'"));
    // A named kind comes from no system call, so it carries no errno.
    EXPECT_EQ(missing.errorNumber(), std::nullopt);
    EXPECT_TRUE(missing.isNoSuchFile());
    EXPECT_FALSE(FileError::named(FileError::Kind::readUnknown, "/m").isNoSuchFile());
    EXPECT_EQ(missing, FileError::named(FileError::Kind::noSuchFile, "/m"));
    EXPECT_FALSE(missing == FileError::named(FileError::Kind::noSuchFile, "/n"));
    // Path and errno agree here, so the operation name alone makes them differ.
    EXPECT_FALSE(FileError::fromErrno("open", "/x", EACCES) == FileError::fromErrno("stat", "/x", EACCES));
}

}  // namespace
}  // namespace corvane
