#include "storage/core/ReadBufferArena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

TEST(ReadBufferArenaTest, SlotsAreAlignedDisjointAndWritable) {
    struct Case {
        std::int64_t slots, bytes, alignment, expectedStride;
    };
    const std::int64_t page = systemPageSize();
    const Case cases[] = {
        {1, 1, 1, page},          // raised to the page size
        {8, 65536, page, 65536},  // exact multiples stay as they are
        {3, 65536 + 1, page, 65536 + page},
        {2, 1 << 20, 1 << 20, 1 << 20},  // a larger alignment is kept
    };
    for (const Case& c : cases) {
        ReadBufferArena arena(c.slots, c.bytes, c.alignment);
        EXPECT_EQ(arena.slotStride(), c.expectedStride) << c.slots << " x " << c.bytes;
        EXPECT_EQ(arena.slotCount(), c.slots);
        // The allocation starts on a huge page, so every slot keeps the stride's alignment.
        EXPECT_EQ(
            reinterpret_cast<std::uintptr_t>(arena.slot(0)) % static_cast<std::uintptr_t>(transparentHugePageBytes()),
            0u);
        for (std::int64_t i = 0; i < c.slots; ++i)
            std::memset(arena.slot(i), static_cast<int>(i + 1), static_cast<std::size_t>(c.bytes));
        for (std::int64_t i = 0; i < c.slots; ++i) {
            EXPECT_EQ(static_cast<int>(arena.slot(i)[0]), i + 1);
            EXPECT_EQ(static_cast<int>(arena.slot(i)[c.bytes - 1]), i + 1);
        }
    }
}

TEST(ReadBufferArenaTest, RefusesEmptyAndUnaddressableArenas) {
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    const std::pair<std::int64_t, std::int64_t> refused[] = {
        {0, 4096}, {4, 0}, {-1, 4096}, {4, huge}, {std::numeric_limits<std::int64_t>::max(), 4096}};
    for (const auto& [slots, bytes] : refused) {
        try {
            ReadBufferArena arena(slots, bytes);
            ADD_FAILURE() << slots << " x " << bytes << " was accepted";
        } catch (const StorageCoreError& error) {
            EXPECT_TRUE(std::holds_alternative<StorageCoreError::InvalidArgument>(error.errorCase()))
                << slots << " x " << bytes << ": " << error.what();
        }
    }
}

TEST(ReadBufferArenaTest, HugePageSizeIsAPowerOfTwo) {
    const auto bytes = static_cast<std::uint64_t>(transparentHugePageBytes());
    EXPECT_GE(bytes, 4096u);
    EXPECT_EQ(bytes & (bytes - 1), 0u);
}

}  // namespace
}  // namespace corvane
