#include <gtest/gtest.h>

#include "qwen4/run/Qwen4ReadPath.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {
namespace {

struct ReadPathTextCase {
    const char* name;
    Qwen4ReadPath path;
    std::string text;
};

class Qwen4ReadPathTextTest : public ::testing::TestWithParam<ReadPathTextCase> {};

TEST_P(Qwen4ReadPathTextTest, NamesThePathAndTheBytesOfEachRoute) {
    EXPECT_EQ(GetParam().path.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Paths, Qwen4ReadPathTextTest,
                         ::testing::Values(ReadPathTextCase{"pageCacheIgnoresRoutes",
                                                            Qwen4ReadPath{false, {1, 4096, 0, 0}, {}}, "page cache"},
                                           ReadPathTextCase{
                                               "uncachedNamesBothRoutesOfBoth",
                                               Qwen4ReadPath{true, {2, 8192, 3, 1'000'000}, {5, 6'553'600, 0, 0}},
                                               "uncached: dense " + formatByteCount(8192) + " direct + " +
                                                   formatByteCount(1'000'000) + " dropped, expert " +
                                                   formatByteCount(6'553'600) + " direct + " + formatByteCount(0) +
                                                   " dropped; n-gram rows through the page cache"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run's routes are the counters now less those at its start; a counter that went backwards (a
// fresh store) counts from zero rather than wrapping.
TEST(Qwen4ReadPath, RoutesSinceSubtractWithoutWrapping) {
    EXPECT_EQ(qwen4RoutesSince({5, 500, 2, 20}, {3, 300, 2, 20}), (UncachedRouteCounts{2, 200, 0, 0}));
    EXPECT_EQ(qwen4RoutesSince({1, 100, 0, 0}, {3, 300, 2, 20}), (UncachedRouteCounts{0, 0, 0, 0}));
}

}  // namespace
}  // namespace corvane
