#include "storage/pipeline/ModelSpanAnchor.hpp"

#include <gtest/gtest.h>

#include "storage/core/StorageCoreError.hpp"
#include "storage/tests/pipeline/PatternFileSupport.hpp"

namespace corvane {
namespace {

ModelSpanAnchorOptions quickOptions() {
    ModelSpanAnchorOptions options;
    options.secondsPerStep = 0.05;
    options.warmupSeconds = 0;
    options.engine = ReadEngine::threads;
    options.largestDepth = 4;
    return options;
}

TEST(ModelSpanAnchorTest, ClimbsOverEveryFileAndReportsTheCalibratedDepthAndTheLargestFileBeside) {
    TemporaryFolder folder{"corvane-span-anchor-"};
    const std::vector<std::string> paths = {::corvane::testing::writePatternFile(folder, "a.bin", 1 << 20),
                                            ::corvane::testing::writePatternFile(folder, "b.bin", 2 << 20)};
    // The run's depth 3 is off the climb's doublings: it is measured on its own.
    const std::optional<ModelSpanAnchor> anchor = measureModelSpanAnchor(paths, 4096, 3, quickOptions());
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->fileCount, 2);
    EXPECT_EQ(anchor->spanBytes, 3U << 20);
    EXPECT_EQ(anchor->readSizeBytes, 4096);
    ASSERT_EQ(anchor->steps.size(), 3U);  // depths 1, 2, 4
    bool bestMeasured = false;
    for (const auto& step : anchor->steps) {
        EXPECT_GT(step.bytesPerSecond, 0) << step.queueDepth;
        if (step.queueDepth == anchor->bestQueueDepth) {
            bestMeasured = true;
            EXPECT_EQ(step.bytesPerSecond, anchor->bytesPerSecond);
        }
    }
    EXPECT_TRUE(bestMeasured);
    EXPECT_EQ(anchor->calibratedQueueDepth, 3);
    EXPECT_GT(anchor->calibratedBytesPerSecond, 0);
    EXPECT_EQ(anchor->oneFilePath, paths[1]);
    EXPECT_GT(anchor->oneFileBytesPerSecond, 0);
    EXPECT_EQ(anchor->engine, "pread");
    const nlohmann::ordered_json json = *anchor;
    EXPECT_EQ(json.at("bestQueueDepth"), anchor->bestQueueDepth);
    EXPECT_EQ(json.at("steps").size(), 3U);
    EXPECT_EQ(json.at("oneFilePath"), paths[1]);
}

// Without a run's depth the anchor's best depth is the run's: the calibration it is handed to then
// gives every run over the span (any file of the volume, the same read size and engine) that depth
// and that climb, in place of one it had measured itself, and nothing is measured again.
TEST(ModelSpanAnchorTest, TheRunsReadAtTheDepthTheAnchorReports) {
    TemporaryFolder folder{"corvane-span-anchor-"};
    const std::vector<std::string> paths = {::corvane::testing::writePatternFile(folder, "a.bin", 1 << 20),
                                            ::corvane::testing::writePatternFile(folder, "b.bin", 2 << 20)};
    const std::optional<ModelSpanAnchor> anchor = measureModelSpanAnchor(paths, 4096, std::nullopt, quickOptions());
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->calibratedQueueDepth, anchor->bestQueueDepth);
    EXPECT_EQ(anchor->calibratedBytesPerSecond, anchor->bytesPerSecond);
    const QueueDepthMeasurement climb = anchor->climb();
    EXPECT_EQ(climb.queueDepth, anchor->bestQueueDepth);
    EXPECT_EQ(climb.steps, anchor->steps);
    EXPECT_EQ(climb.fileCount, 2);
    EXPECT_EQ(climb.spanBytes, 3U << 20);
    EXPECT_EQ(climb.rateAt(climb.queueDepth), anchor->bytesPerSecond);

    QueueDepthProbeOptions never;
    never.secondsPerStep = 3600;  // a measurement would outlast the test
    QueueDepthCalibration calibration(never);
    QueueDepthMeasurement chosen = climb;
    chosen.queueDepth = 16;  // a depth its own measurement would not give
    calibration.remember(paths, 4096, ReadEngine::threads, chosen);
    EXPECT_EQ(calibration.depthFor(paths, 4096, ReadEngine::threads), chosen);
    EXPECT_EQ(calibration.depthFor(paths[1], 4096, ReadEngine::threads), chosen);
    EXPECT_EQ(calibration.latest(), chosen);
    // A later measurement made by the same rule takes the place of the first.
    chosen.queueDepth = 2;
    calibration.remember({paths[0]}, 4096, ReadEngine::threads, chosen);
    EXPECT_EQ(calibration.depthFor(paths, 4096, ReadEngine::threads).queueDepth, 2);
    EXPECT_THROW(calibration.remember({}, 4096, ReadEngine::threads, chosen), StorageCoreError);
}

// A later measurement of a bench at the first one's best depth: that depth alone, in the rounds, is
// the best, whatever a climb would now choose; the run's depth is measured beside it when it differs.
TEST(ModelSpanAnchorTest, AnEarlierBestDepthIsMeasuredAgainInPlaceOfTheClimb) {
    TemporaryFolder folder{"corvane-span-anchor-"};
    const std::vector<std::string> paths = {::corvane::testing::writePatternFile(folder, "a.bin", 1 << 20),
                                            ::corvane::testing::writePatternFile(folder, "b.bin", 2 << 20)};
    struct Case {
        std::optional<std::int64_t> calibrated;
        std::int64_t reportedCalibrated;
    };
    for (const Case& c : {Case{std::nullopt, 16}, Case{16, 16}, Case{3, 3}}) {
        ModelSpanAnchorOptions options = quickOptions();
        options.bestQueueDepth = 16;  // deeper than this climb's largest
        const std::optional<ModelSpanAnchor> anchor = measureModelSpanAnchor(paths, 4096, c.calibrated, options);
        ASSERT_TRUE(anchor);
        EXPECT_EQ(anchor->bestQueueDepth, 16);
        ASSERT_EQ(anchor->steps.size(), 1U);
        EXPECT_EQ(anchor->steps[0].queueDepth, 16);
        EXPECT_GT(anchor->bytesPerSecond, 0);
        EXPECT_EQ(anchor->steps[0].bytesPerSecond, anchor->bytesPerSecond);
        EXPECT_EQ(anchor->calibratedQueueDepth, c.reportedCalibrated);
        EXPECT_GT(anchor->calibratedBytesPerSecond, 0);
        if (c.reportedCalibrated == 16) {
            EXPECT_EQ(anchor->calibratedBytesPerSecond, anchor->bytesPerSecond);
        }
        EXPECT_EQ(anchor->climb().queueDepth, 16);
        const nlohmann::ordered_json json = *anchor;
        EXPECT_EQ(json.at("steps").at(0).at("spread"), anchor->steps[0].spread);
    }
}

TEST(ModelSpanAnchorTest, ACancelEndsTheMeasurementWithoutAnAnchorAndNoPathsAreRefused) {
    TemporaryFolder folder{"corvane-span-anchor-"};
    const std::vector<std::string> paths = {::corvane::testing::writePatternFile(folder, "a.bin", 1 << 20)};
    int asked = 0;
    EXPECT_FALSE(measureModelSpanAnchor(paths, 4096, 1, quickOptions(), [&] { return ++asked > 1; }));
    EXPECT_EQ(asked, 2);  // one step measured, the cancel seen before the next
    EXPECT_THROW(measureModelSpanAnchor({}, 4096, 1, quickOptions()), StorageCoreError);
}

}  // namespace
}  // namespace corvane
