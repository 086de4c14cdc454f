#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "storage/reader/MergedRangeReads.hpp"

namespace corvane {
namespace {

// A file of 64 KiB whose byte i is i * 7 mod 251, read through a counting reader.
struct FakeFile {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(65536);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // offset, length
    FakeFile() {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 % 251);
    }
    std::function<void(void*, std::uint64_t, std::uint64_t)> reader() {
        return [this](void* data, std::uint64_t length, std::uint64_t offset) {
            if (offset + length > bytes.size()) throw std::runtime_error("past the end");
            reads.emplace_back(offset, length);
            std::memcpy(data, bytes.data() + offset, length);
        };
    }
};

struct MergeCase {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
    MergedRangeReadLimits limits;
    std::uint64_t readCalls;
};
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

class MergedRanges : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergedRanges, EveryRangeGetsItsOwnBytesWithTheExpectedReads) {
    FakeFile file;
    const MergeCase& c = GetParam();
    std::vector<std::vector<unsigned char>> destinations;
    std::vector<RangeDestination> ranges;
    for (const auto& [offset, length] : c.ranges) destinations.emplace_back(length, 0);
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
        ranges.push_back({c.ranges[i].first, c.ranges[i].second, destinations[i].data()});
    }
    const MergedRangeReadCounts counts = readMergedRanges(ranges, file.reader(), {}, c.limits);
    EXPECT_TRUE(counts.complete);
    EXPECT_EQ(counts.readCalls, c.readCalls);
    EXPECT_EQ(file.reads.size(), c.readCalls);
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
        const auto [offset, length] = c.ranges[i];
        EXPECT_EQ(destinations[i],
                  std::vector<unsigned char>(file.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                             file.bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)))
            << "range " << i;
    }
    for (const auto& [offset, length] : file.reads) {
        // Every read but a span's unaligned tail starts and ends on the alignment.
        EXPECT_EQ(offset % c.limits.alignment == 0 || length < c.limits.alignment, true) << offset << "+" << length;
    }
}

INSTANTIATE_TEST_SUITE_P(MergedRangeReads, MergedRanges,
                         ::testing::Values(
                             // Adjacent and unaligned, listed out of order: one span, an aligned body and a tail.
                             MergeCase{"AdjacentRangesOutOfOrderAreOneSpan", {{5000, 3000}, {100, 4900}}, {}, 2},
                             // Far apart: two spans.
                             MergeCase{
                                 "DistantRangesAreReadApart", {{0, 4096}, {40960, 4096}}, {.mergeGapBytes = 1024}, 2},
                             // A gap below the limit is read through.
                             MergeCase{"ANearGapIsReadThrough", {{0, 4096}, {8192, 4096}}, {.mergeGapBytes = 8192}, 1},
                             // A span longer than a piece is read piece by piece; the last piece is shorter than a
                             // page past its aligned start, so it is one tail read.
                             MergeCase{"ALongSpanIsReadInPieces", {{0, 20000}}, {.pieceBytes = 8192}, 3},
                             // Overlapping ranges each get their bytes.
                             MergeCase{"OverlappingRanges", {{4000, 200}, {4100, 300}, {4150, 10}}, {}, 2},
                             // Empty ranges read nothing.
                             MergeCase{"EmptyRangesReadNothing", {{100, 0}}, {}, 0}),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(MergedRangeReads, AStopBeforeAReadEndsIncompleteAndAReadErrorPassesThrough) {
    FakeFile file;
    std::vector<unsigned char> destination(20000);
    int asked = 0;
    const MergedRangeReadCounts stopped = readMergedRanges({{0, 20000, destination.data()}}, file.reader(),
                                                           [&] { return ++asked > 1; }, {.pieceBytes = 8192});
    EXPECT_FALSE(stopped.complete);
    EXPECT_EQ(stopped.readCalls, 1u);

    std::vector<unsigned char> past(100);
    EXPECT_THROW(readMergedRanges({{65500, 100, past.data()}}, file.reader()), std::runtime_error);
    EXPECT_THROW(readMergedRanges({{UINT64_MAX - 10, 100, past.data()}}, file.reader()), std::overflow_error);
    EXPECT_THROW(readMergedRanges({{0, 10, past.data()}}, file.reader(), {}, {.alignment = 3000}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace corvane
