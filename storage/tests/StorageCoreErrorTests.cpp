/*
 * Pins down the text and the equality of StorageCoreError. Errors are made through the factory for
 * their case, then compared as whole strings through what() or with one another. Text from the
 * operating system is taken from strerror at run time, so the tests do not depend on one
 * platform's wording.
 */
#include "storage/core/StorageCoreError.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(StorageCoreError, DescriptionsAreExact) {
    struct Row {
        StorageCoreError error;
        std::string text;
    };
    // An empty path still prints its quotes. The short transfer row uses the largest 64-bit offset
    // and a requested size of -1, which shows that the offset prints as unsigned and the size as
    // signed.
    const Row rows[] = {
        {StorageCoreError::invalidArgument("empty byte count"), "invalid argument: empty byte count"},
        {StorageCoreError::posix("open", "/x", ENOENT),
         std::string("open failed for '/x': ") + std::strerror(ENOENT) + " (errno " + std::to_string(ENOENT) + ")"},
        {StorageCoreError::posix("posix_memalign(1048576 bytes)", "", ENOMEM),
         std::string("posix_memalign(1048576 bytes) failed for '': ") + std::strerror(ENOMEM) + " (errno " +
             std::to_string(ENOMEM) + ")"},
        {StorageCoreError::shortTransfer("pread", "/models/a.bin", 4096, 65536, 512),
         "pread of '/models/a.bin' at offset 4096 returned 512 of 65536 bytes"},
        {StorageCoreError::shortTransfer("pwrite", "p", 18446744073709551615ull, -1, 0),
         "pwrite of 'p' at offset 18446744073709551615 returned 0 of -1 bytes"},
        {StorageCoreError::environmentUnavailable("no volume"), "environment unavailable: no volume"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.error.what(), row.text);
}

TEST(StorageCoreError, EqualityComparesCaseAndEveryField) {
    EXPECT_EQ(StorageCoreError::posix("open", "/x", 2), StorageCoreError::posix("open", "/x", 2));
    EXPECT_NE(StorageCoreError::posix("open", "/x", 2), StorageCoreError::posix("open", "/y", 2));
    EXPECT_NE(StorageCoreError::posix("open", "/x", 2), StorageCoreError::posix("open", "/x", 13));
    // Both errors carry the same text, so only the case can tell them apart.
    EXPECT_NE(StorageCoreError::invalidArgument("m"), StorageCoreError::environmentUnavailable("m"));
    EXPECT_NE(StorageCoreError::shortTransfer("pread", "p", 1, 2, 3),
              StorageCoreError::shortTransfer("pread", "p", 1, 2, 4));
}

TEST(StorageCoreError, UnknownErrorNumberStillDescribes) {
    // A number outside the usual errno range must still give a full message with the number in it.
    const StorageCoreError error = StorageCoreError::posix("read", "/f", 99999);
    EXPECT_EQ(error.what(), std::string("read failed for '/f': ") + std::strerror(99999) + " (errno 99999)");
}

}  // namespace
}  // namespace corvane
