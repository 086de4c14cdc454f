#include "storage/pipeline/QueueDepthProbe.hpp"

#include <gtest/gtest.h>

#include <map>

#include "storage/tests/reader/TileReaderTestSupport.hpp"

namespace corvane {
namespace {

struct KneeCase {
    std::string name;
    std::map<std::int64_t, double> rates;  // depth -> bytes per second
    std::int64_t largest;
    std::int64_t chosen;
    std::size_t steps;
    friend void PrintTo(const KneeCase& c, std::ostream* out) { *out << c.name; }
};

class QueueDepthKnee : public ::testing::TestWithParam<KneeCase> {};

TEST_P(QueueDepthKnee, ChoosesTheLastDepthWhoseDoublingStillRaisedTheRate) {
    const KneeCase& c = GetParam();
    QueueDepthProbeOptions options;
    options.largestDepth = c.largest;
    options.rise = 0.05;
    const QueueDepthMeasurement m = chooseQueueDepth([&](std::int64_t depth) { return c.rates.at(depth); }, options);
    EXPECT_EQ(m.queueDepth, c.chosen);
    EXPECT_EQ(m.steps.size(), c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueueDepthKnee,
    ::testing::Values(
        KneeCase{"flattensAtEight", {{1, 1.0}, {2, 1.9}, {4, 3.4}, {8, 4.4}, {16, 4.5}, {32, 9.0}}, 64, 8, 5},
        KneeCase{"aDipEndsTheClimb", {{1, 1.0}, {2, 1.8}, {4, 1.7}, {8, 9.0}}, 64, 2, 3},
        KneeCase{"risesToTheLargest", {{1, 1.0}, {2, 2.0}, {4, 4.0}}, 4, 4, 3},
        KneeCase{"oneIsEnough", {{1, 5.0}, {2, 5.1}}, 64, 1, 2},
        KneeCase{"justUnderTheRise", {{1, 1.0}, {2, 1.049}}, 64, 1, 2}),
    [](const auto& info) { return info.param.name; });

TEST(QueueDepthProbeTest, MeasuresWithTheStorageBenchmarkAndRemembersTheVolume) {
    TemporaryFolder folder{"corvane-depth-probe-"};
    const std::string path = ::corvane::testing::writePatternFile(folder, "probe.bin", 1 << 20);
    QueueDepthProbeOptions options;
    options.secondsPerStep = 0.02;
    options.warmupSeconds = 0;
    options.largestDepth = 4;
    QueueDepthCalibration calibration(options);
    EXPECT_FALSE(calibration.latest());
    const QueueDepthMeasurement first = calibration.depthFor(path, 4096, ReadEngine::threads);
    EXPECT_GE(first.queueDepth, 1);
    EXPECT_LE(first.queueDepth, 4);
    EXPECT_FALSE(first.steps.empty());
    EXPECT_EQ(first.engine, "pread");
    for (const auto& step : first.steps) EXPECT_GT(step.bytesPerSecond, 0) << step.queueDepth;
    // Another file of the same volume is not measured again.
    const std::string other = ::corvane::testing::writePatternFile(folder, "other.bin", 1 << 20);
    EXPECT_EQ(calibration.depthFor(other, 4096, ReadEngine::threads), first);
    EXPECT_EQ(calibration.latest(), first);
}

}  // namespace
}  // namespace corvane
