#include "storage/pipeline/QueueDepthProbe.hpp"

#include <gtest/gtest.h>

#include <map>

#include "storage/core/StorageCoreError.hpp"
#include "storage/tests/pipeline/PatternFileSupport.hpp"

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
    options.climbsPastAFlatStep = false;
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

// The calibration's own rule: every depth up to 32 measured, the deepest whose rate beat every
// shallower one's by 3 % chosen. The first rows are a spread of expert files read at 272 KiB, where
// the one-file knee came at 4 and a noisy step at 8 would have ended a climb that stops at the first
// flat doubling.
class QueueDepthDefaultRule : public ::testing::TestWithParam<KneeCase> {};

TEST_P(QueueDepthDefaultRule, TakesTheDeepestDepthStillRisingThreePercentUpToThirtyTwo) {
    const KneeCase& c = GetParam();
    const QueueDepthProbeOptions options;
    EXPECT_EQ(options.largestDepth, c.largest);
    const QueueDepthMeasurement m = chooseQueueDepth([&](std::int64_t depth) { return c.rates.at(depth); }, options);
    EXPECT_EQ(m.queueDepth, c.chosen);
    EXPECT_EQ(m.steps.size(), c.steps);
    EXPECT_EQ(m.rateAt(c.chosen), c.rates.at(c.chosen));
    EXPECT_FALSE(m.rateAt(3));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueueDepthDefaultRule,
    ::testing::Values(
        KneeCase{"spreadRisesToSixteen", {{1, 3.7}, {2, 4.1}, {4, 4.3}, {8, 4.85}, {16, 5.2}, {32, 5.3}}, 32, 16, 6},
        KneeCase{"spreadRisesToThirtyTwo", {{1, 3.7}, {2, 4.1}, {4, 4.3}, {8, 4.85}, {16, 5.2}, {32, 5.4}}, 32, 32, 6},
        KneeCase{
            "aFlatStepDoesNotEndTheClimb", {{1, 3.7}, {2, 4.0}, {4, 4.75}, {8, 4.5}, {16, 5.2}, {32, 5.25}}, 32, 16, 6},
        KneeCase{"aRiseFromADipIsNotARise", {{1, 1.0}, {2, 2.0}, {4, 1.0}, {8, 1.5}, {16, 2.05}, {32, 2.0}}, 32, 2, 6},
        KneeCase{
            "exactlyThreePercentIsARise", {{1, 1.0}, {2, 1.03}, {4, 1.0609}, {8, 1.0}, {16, 1.0}, {32, 1.0}}, 32, 4, 6},
        KneeCase{"justUnderThreePercent", {{1, 1.0}, {2, 1.029}, {4, 1.07}, {8, 1.0}, {16, 1.0}, {32, 1.0}}, 32, 4, 6},
        KneeCase{"oneIsTheDevicesBest", {{1, 5.0}, {2, 5.1}, {4, 5.0}, {8, 4.9}, {16, 5.14}, {32, 5.0}}, 32, 1, 6}),
    [](const auto& info) { return info.param.name; });

// A tile stride that is no whole number of 4 KiB blocks is read as the pipeline reads it, widened to
// whole blocks, so that the measurement goes around the page cache as the decode's reads do.
TEST(QueueDepthProbeTest, StepsReadWholeBlocks) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {1, 4096}, {4096, 4096}, {4097, 8192}, {630784, 630784}, {631216, 634880}};
    for (const auto& [asked, read] : cases) EXPECT_EQ(directReadSize(asked), read) << asked;
}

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

TEST(QueueDepthProbeTest, MeasuresOverEveryFileOfASpan) {
    TemporaryFolder folder{"corvane-depth-span-"};
    const std::vector<std::string> paths = {::corvane::testing::writePatternFile(folder, "a.bin", 1 << 20),
                                            ::corvane::testing::writePatternFile(folder, "b.bin", 3 << 20),
                                            ::corvane::testing::writePatternFile(folder, "small.bin", 100)};
    QueueDepthProbeOptions options;
    options.secondsPerStep = 0.02;
    options.warmupSeconds = 0;
    options.largestDepth = 2;
    const QueueDepthMeasurement m = QueueDepthCalibration(options).depthFor(paths, 4096, ReadEngine::threads);
    EXPECT_EQ(m.fileCount, 3);
    EXPECT_EQ(m.spanBytes, (4U << 20) + 100);
    for (const auto& step : m.steps) EXPECT_GT(step.bytesPerSecond, 0) << step.queueDepth;
    EXPECT_THROW(QueueDepthCalibration(options).depthFor(std::vector<std::string>{}, 4096, ReadEngine::threads),
                 StorageCoreError);
}

}  // namespace
}  // namespace corvane
