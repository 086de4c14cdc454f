// The size an arena maps for a plan's bytes, as the arena itself maps them.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "storage/core/ReadBufferArena.hpp"
#include "storage/pipeline/ReadArena.hpp"

namespace corvane {
namespace {

// Each size is worked out twice, by the static function and by a real arena. With a 2 MiB huge
// page, huge / 8 is 262144, sixteen granules of 16384: the last case's 262143 bytes round up to
// exactly that, while the one before it stays at fifteen granules.
TEST(ReadArenaMappedBytes, IsWhatTheArenaMaps) {
    const std::int64_t huge = transparentHugePageBytes();
    struct Case {
        const char* name;
        std::int64_t bytes;
        std::int64_t granuleBytes;
    };
    for (const Case& c : {Case{"one byte", 1, 16384}, Case{"one granule past a huge page", huge + 16384, 16384},
                          Case{"a granule of no whole page", huge / 8 - 100, 5000},
                          Case{"below the size that asks for huge pages", huge / 8 - 16384, 16384},
                          Case{"rounded up to that size", huge / 8 - 1, 16384}}) {
        SCOPED_TRACE(c.name);
        const ReadArena arena(c.bytes, c.granuleBytes);
        EXPECT_EQ(ReadArena::mappedBytesOf(static_cast<std::uint64_t>(c.bytes), c.granuleBytes),
                  static_cast<std::uint64_t>(arena.pages().mappedBytes));
    }
}

TEST(ReadArenaMappedBytes, TheMappedSizeOfAnArenaBeyondAddressingIsNone) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::int64_t granuleBytes;
    };
    // 2^63 is one more than a signed 64-bit size can hold, and rounding UINT64_MAX up to a granule
    // would wrap round to a small number.
    for (const Case& c : {Case{"a granule below 1", 4096, 0}, Case{"2^63 bytes", std::uint64_t{1} << 63, 16384},
                          Case{"the largest count", UINT64_MAX, 16384}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadArena::mappedBytesOf(c.bytes, c.granuleBytes), std::nullopt);
    }
    // Zero bytes give a size of zero and not none, although no arena of zero bytes can be built.
    EXPECT_EQ(ReadArena::mappedBytesOf(0, 16384), 0u);
}

}  // namespace
}  // namespace corvane
