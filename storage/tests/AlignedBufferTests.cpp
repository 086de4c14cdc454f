/*
 * Pins down the contract of AlignedBuffer: how a requested alignment is rounded, what a move
 * leaves behind, and which error each refused or failed allocation raises. Each test builds its
 * own buffers, so they share no state and can run in any order.
 */
#include "storage/core/AlignedBuffer.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, Clang through __has_feature. That query sits
// in its own nested #if because a preprocessor without it could not parse the expression.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

TEST(AlignedBuffer, PageSizeIsThePlatformOne) { EXPECT_EQ(systemPageSize(), ::sysconf(_SC_PAGESIZE)); }

TEST(AlignedBuffer, AlignmentIsRaisedToAPowerOfTwoOfAtLeastEight) {
    struct Row {
        std::int64_t requested;
        std::int64_t used;
    };
    // Values below 8 rise to 8, exact powers of two stay, and others go to the next power, so 4097
    // becomes 8192.
    const Row rows[] = {{0, 8}, {-5, 8}, {1, 8}, {8, 8}, {13, 16}, {24, 32}, {4097, 8192}, {16384, 16384}};
    for (const Row& row : rows) {
        AlignedBuffer buffer(1, row.requested);
        EXPECT_EQ(buffer.alignment(), row.used) << row.requested;
        // Checks the address itself, as the reported alignment alone would not prove the
        // allocation honours it.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.pointer()) % static_cast<std::uintptr_t>(row.used), 0u);
        EXPECT_EQ(buffer.count(), 1);
    }
}

TEST(AlignedBuffer, DefaultsToPageAlignmentAndExposesItsBytes) {
    AlignedBuffer buffer(10'000);
    EXPECT_EQ(buffer.alignment(), systemPageSize());
    ASSERT_EQ(buffer.bytes().size(), 10'000u);
    // Writing the whole span also shows that its last byte, index 9,999, is usable.
    std::memset(buffer.bytes().data(), 0xAB, buffer.bytes().size());
    EXPECT_EQ(buffer.bytes()[9'999], std::byte{0xAB});
}

TEST(AlignedBuffer, MovingTransfersOwnership) {
    AlignedBuffer first(64);
    std::byte* pointer = first.pointer();
    AlignedBuffer second(std::move(first));
    EXPECT_EQ(second.pointer(), pointer);
    EXPECT_EQ(first.pointer(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is under test
    EXPECT_EQ(first.count(), 0);
}

TEST(AlignedBuffer, RefusesCountsBelowOneAndHugeAlignments) {
    for (std::int64_t count : {0LL, -1LL}) {
        try {
            AlignedBuffer buffer(count);
            FAIL() << "accepted count " << count;
        } catch (const StorageCoreError& error) {
            EXPECT_TRUE(std::holds_alternative<StorageCoreError::InvalidArgument>(error.errorCase()));
        }
    }
    // The next power of two above 2^62 is 2^63, which a signed 64-bit alignment cannot hold.
    EXPECT_THROW(AlignedBuffer(1, (std::int64_t{1} << 62) + 1), StorageCoreError);
}

TEST(AlignedBuffer, AllocationFailureIsThePosixError) {
    if (sanitized) GTEST_SKIP() << "sanitizer allocators abort on impossible sizes instead of failing";
    // 2^62 is a valid positive count, so it gets past the argument check and fails in the
    // allocator; it is the 4611686018427387904 in the expected message.
    const std::int64_t count = std::int64_t{1} << 62;
    try {
        AlignedBuffer buffer(count);
        FAIL() << "allocated 2^62 bytes";
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(error, StorageCoreError::posix("posix_memalign(4611686018427387904 bytes)", "", ENOMEM));
        EXPECT_EQ(error.what(), std::string("posix_memalign(4611686018427387904 bytes) failed for '': ") +
                                    std::strerror(ENOMEM) + " (errno " + std::to_string(ENOMEM) + ")");
    }
}

}  // namespace
}  // namespace corvane
