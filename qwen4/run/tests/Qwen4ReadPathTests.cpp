#include <gtest/gtest.h>

#include <cstdint>

#include "qwen4/run/Qwen4RunTurnReporter.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

ReadPipelineCounters pathCounters() {
    ReadPipelineCounters c;
    c.kind(ReadKind::dense).bytesLanded = 8192;
    c.kind(ReadKind::other).bytesLanded = 4096;
    c.kind(ReadKind::expert).bytesLanded = 6'553'600;
    c.directBytes = 6'000'000;
    c.cacheDroppedBytes = 1'000'000;
    c.cachedBytes = 0;
    c.engine = "io_uring";
    c.queueDepth = 4;
    return c;
}

struct ReadPathTextCase {
    const char* name;
    bool uncached = false;
    ReadPipelineCounters reads;
    std::string text;
};

class Qwen4ReadPathTextTest : public ::testing::TestWithParam<ReadPathTextCase> {};

TEST_P(Qwen4ReadPathTextTest, NamesThePathTheBytesAndEachRoute) {
    EXPECT_EQ(Qwen4RunLines::readPath(GetParam().uncached, GetParam().reads), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Qwen4ReadPathTextTest,
    ::testing::Values(ReadPathTextCase{"pageCacheLeavesTheRoutesOut", false, pathCounters(),
                                       "page cache: dense " + formatByteCount(12288) + " and expert " +
                                           formatByteCount(6'553'600) + " read; io_uring at queue depth 4"},
                      ReadPathTextCase{"uncachedNamesEveryRoute", true, pathCounters(),
                                       "uncached: dense " + formatByteCount(12288) + " and expert " +
                                           formatByteCount(6'553'600) + " read, " + formatByteCount(6'000'000) +
                                           " direct + " + formatByteCount(1'000'000) + " dropped + " +
                                           formatByteCount(0) + " through the cache; io_uring at queue depth 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4ReadPathTest, DenseBytesPastTheRangeSaturateInsteadOfWrapping) {
    ReadPipelineCounters c = pathCounters();
    c.kind(ReadKind::dense).bytesLanded = UINT64_MAX - 10;
    c.kind(ReadKind::other).bytesLanded = 4096;
    EXPECT_EQ(Qwen4RunLines::readPath(false, c), "page cache: dense " + formatByteCount(UINT64_MAX) + " and expert " +
                                                     formatByteCount(6'553'600) + " read; io_uring at queue depth 4");
}

}  // namespace
}  // namespace corvane
