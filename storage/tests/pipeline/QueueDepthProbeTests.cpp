#include "storage/pipeline/QueueDepthProbe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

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

TEST_P(QueueDepthKnee, ChoosesTheShallowestDepthNoDepthBeatsByTheRise) {
    const KneeCase& c = GetParam();
    QueueDepthProbeOptions options;
    options.largestDepth = c.largest;
    options.rise = 0.05;
    const QueueDepthMeasurement m = chooseQueueDepth([&](std::int64_t depth) { return c.rates.at(depth); }, options);
    EXPECT_EQ(m.queueDepth, c.chosen);
    EXPECT_EQ(m.steps.size(), c.steps);
    for (const auto& step : m.steps) {
        EXPECT_EQ(step.bytesPerSecond, c.rates.at(step.queueDepth)) << step.queueDepth;
        EXPECT_EQ(step.spread, 0) << step.queueDepth;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueueDepthKnee,
    ::testing::Values(KneeCase{"flattensAtEight", {{1, 1.0}, {2, 1.9}, {4, 3.4}, {8, 4.4}, {16, 4.5}}, 16, 8, 5},
                      KneeCase{"aDipDoesNotHideALaterRise", {{1, 1.0}, {2, 1.8}, {4, 1.7}, {8, 9.0}}, 8, 8, 4},
                      KneeCase{"risesToTheLargest", {{1, 1.0}, {2, 2.0}, {4, 4.0}}, 4, 4, 3},
                      KneeCase{"aLargestOffTheDoublingsEndsBelowIt", {{1, 1.0}, {2, 2.0}, {4, 4.0}}, 6, 4, 3},
                      KneeCase{"oneIsEnough", {{1, 5.0}, {2, 5.1}}, 2, 1, 2},
                      KneeCase{"justUnderTheRise", {{1, 1.0}, {2, 1.049}}, 2, 1, 2},
                      KneeCase{"nothingMeasuredIsDepthOne", {{1, 0.0}, {2, 0.0}}, 2, 1, 2}),
    [](const auto& info) { return info.param.name; });

// The calibration's own rule: every depth up to 32 measured, the shallowest that no depth beats by
// 3 % chosen. The first rows are a spread of expert files read at 272 KiB, where the one-file knee
// came at 4 and a noisy step at 8 would have ended a climb that stops at the first flat doubling.
class QueueDepthDefaultRule : public ::testing::TestWithParam<KneeCase> {};

TEST_P(QueueDepthDefaultRule, TakesTheShallowestDepthNoDepthBeatsByThreePercentUpToThirtyTwo) {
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
        KneeCase{"oneIsTheDevicesBest", {{1, 5.0}, {2, 5.1}, {4, 5.0}, {8, 4.9}, {16, 5.14}, {32, 5.0}}, 32, 1, 6},
        // Rising 2 % a doubling from 4 on: 16 is the first within 3 % of the deepest.
        KneeCase{"aSlowClimbStopsWithinTheRiseOfTheBest",
                 {{1, 2.0}, {2, 3.0}, {4, 4.0}, {8, 4.08}, {16, 4.16}, {32, 4.24}},
                 32,
                 16,
                 6}),
    [](const auto& info) { return info.param.name; });

// Each depth is asked once a round, rising in one round and falling in the next, and taken at the
// median of its rounds, with the rounds' spread beside it.
TEST(QueueDepthRounds, AsksEveryDepthOnceARoundBackAndForthAndTakesTheMedian) {
    QueueDepthProbeOptions options;
    options.largestDepth = 4;
    options.rounds = 3;
    std::vector<std::int64_t> asked;
    // Depth 2's second answer is a burst ten times its rate; depth 4's first is a stall.
    const std::map<std::int64_t, std::vector<double>> answers = {
        {1, {1.0, 1.1, 0.9}}, {2, {2.0, 20.0, 2.2}}, {4, {0.1, 2.1, 2.15}}};
    std::map<std::int64_t, std::size_t> next;
    const QueueDepthMeasurement m = chooseQueueDepth(
        [&](std::int64_t depth) {
            asked.push_back(depth);
            return answers.at(depth).at(next[depth]++);
        },
        options);
    EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 2, 4, 4, 2, 1, 1, 2, 4}));
    ASSERT_EQ(m.steps.size(), 3U);
    EXPECT_EQ(m.steps[0], (QueueDepthMeasurement::Step{1, 1.0, (1.1 - 0.9) / 1.0}));
    EXPECT_EQ(m.steps[1], (QueueDepthMeasurement::Step{2, 2.2, (20.0 - 2.0) / 2.2}));
    EXPECT_EQ(m.steps[2], (QueueDepthMeasurement::Step{4, 2.1, (2.15 - 0.1) / 2.1}));
    // Neither the burst nor the stall moves the choice: 4 does not beat 2 by 3 %.
    EXPECT_EQ(m.queueDepth, 2);
}

TEST(QueueDepthRounds, AStepIsItsRoundsMedianAndSpread) {
    struct Case {
        const char* name;
        std::vector<double> rates;
        double median;
        double spread;
    };
    const Case cases[] = {
        {"one round", {3.0}, 3.0, 0.0},
        {"odd", {5.0, 1.0, 4.0}, 4.0, 1.0},
        {"even: the middle two's mean", {1.0, 4.0, 2.0, 3.0}, 2.5, 3.0 / 2.5},
        {"nothing measured", {0.0, 0.0, 0.0}, 0.0, 0.0},
        {"no rounds", {}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(medianStep(8, c.rates), (QueueDepthMeasurement::Step{8, c.median, c.spread})) << c.name;
    }
}

// A curve as the device gives it while other work comes and goes: every answer jitters by up to
// `jitter` either way, and one stretch of consecutive answers (up to a quarter of them, anywhere in
// the measurement) runs at `burst` times the rate. Deterministic for a seed.
class LoadedDevice {
public:
    LoadedDevice(std::map<std::int64_t, double> curve, std::uint64_t seed, std::size_t answers, double jitter,
                 double burst)
        : curve_(std::move(curve)), random_(seed), jitter_(jitter), burst_(burst) {
        burstBegin_ = draw(answers);
        burstEnd_ = burstBegin_ + 1 + draw(answers / 4);
    }
    double operator()(std::int64_t depth) {
        double rate = curve_.at(depth) * (1 + jitter_ * (2 * unit() - 1));
        if (asked_ >= burstBegin_ && asked_ < burstEnd_) rate *= burst_;
        ++asked_;
        return rate;
    }

private:
    double unit() { return static_cast<double>(random_() >> 11) * 0x1.0p-53; }
    std::size_t draw(std::size_t below) { return below == 0 ? 0 : static_cast<std::size_t>(random_() % below); }

    std::map<std::int64_t, double> curve_;
    std::mt19937_64 random_;
    double jitter_;
    double burst_;
    std::size_t burstBegin_ = 0;
    std::size_t burstEnd_ = 0;
    std::size_t asked_ = 0;
};

struct LoadedCase {
    std::string name;
    std::map<std::int64_t, double> curve;  // the device's rates, GB/s
    std::int64_t chosen;
    friend void PrintTo(const LoadedCase& c, std::ostream* out) { *out << c.name; }
};

class QueueDepthUnderLoad : public ::testing::TestWithParam<LoadedCase> {};

// Measured once a depth, these curves gave anything from 1 to 32 from one run to the next; in the
// calibration's rounds every seed gives the device's knee.
TEST_P(QueueDepthUnderLoad, TheKneeHoldsForEverySeedWhereOneMeasurementADepthSwings) {
    const LoadedCase& c = GetParam();
    const QueueDepthProbeOptions options;
    constexpr std::uint64_t seeds = 200;
    std::set<std::int64_t> once;
    for (std::uint64_t seed = 0; seed < seeds; ++seed) {
        const std::size_t depths = c.curve.size();
        LoadedDevice device(c.curve, seed, depths * static_cast<std::size_t>(options.rounds), 0.01, 0.35);
        EXPECT_EQ(chooseQueueDepth(std::ref(device), options).queueDepth, c.chosen) << "seed " << seed;
        QueueDepthProbeOptions single = options;
        single.rounds = 1;
        LoadedDevice alone(c.curve, seed, depths, 0.01, 0.35);
        once.insert(chooseQueueDepth(std::ref(alone), single).queueDepth);
    }
    EXPECT_GT(once.size(), 1U) << "the load never moved a single measurement: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueueDepthUnderLoad,
    ::testing::Values(
        LoadedCase{"kneeAtFour", {{1, 1.6}, {2, 2.9}, {4, 4.4}, {8, 4.42}, {16, 4.41}, {32, 4.42}}, 4},
        LoadedCase{"kneeAtEight", {{1, 0.9}, {2, 1.6}, {4, 2.6}, {8, 3.4}, {16, 3.41}, {32, 3.4}}, 8},
        LoadedCase{"risingToThirtyTwo", {{1, 0.5}, {2, 0.9}, {4, 1.6}, {8, 2.5}, {16, 3.4}, {32, 4.3}}, 32},
        LoadedCase{"oneIsTheBest", {{1, 3.0}, {2, 3.01}, {4, 3.0}, {8, 2.99}, {16, 2.98}, {32, 2.95}}, 1}),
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
    options.secondsPerStep = 0.05;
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
    options.secondsPerStep = 0.05;
    options.warmupSeconds = 0;
    options.largestDepth = 2;
    const QueueDepthMeasurement m = QueueDepthCalibration(options).depthFor(paths, 4096, ReadEngine::threads);
    EXPECT_EQ(m.fileCount, 3);
    EXPECT_EQ(m.spanBytes, (4U << 20) + 100);
    for (const auto& step : m.steps) EXPECT_GT(step.bytesPerSecond, 0) << step.queueDepth;
    EXPECT_THROW(QueueDepthCalibration(options).depthFor(std::vector<std::string>{}, 4096, ReadEngine::threads),
                 StorageCoreError);
}

// Steps too short for a read to begin in them: a step no read ended in counts as no rate (a busy
// device's answer), and a measurement that never got one is refused as the benchmark refuses it.
TEST(QueueDepthProbeTest, AWindowNoReadEndedInIsNoRateAndNoRateAtAllIsRefused) {
    TemporaryFolder folder{"corvane-depth-empty-"};
    const std::string path = ::corvane::testing::writePatternFile(folder, "probe.bin", 1 << 20);
    const SpanReadRate empty = measureSpanReadRate({path}, 4096, 1, 1e-9, 0.03, ReadEngine::threads);
    EXPECT_EQ(empty.bytesPerSecond, 0);
    QueueDepthProbeOptions options;
    options.secondsPerStep = 3e-9;
    options.warmupSeconds = 0.09;
    options.largestDepth = 1;
    options.rounds = 3;
    try {
        (void)QueueDepthCalibration(options).depthFor(path, 4096, ReadEngine::threads);
        ADD_FAILURE() << "a measurement without a rate gave a depth";
    } catch (const StorageCoreError& error) {
        EXPECT_STREQ(error.what(),
                     "invalid argument: no reads completed in the measured window. Increase --duration or reduce "
                     "--warmup.");
    }
}

}  // namespace
}  // namespace corvane
