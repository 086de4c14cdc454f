// The byte-flow ribbon: peak, newest figure, spoken value, lane shapes, the still bars of reduced
// motion, and an all-zero window painting only the track.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <limits>

#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/instruments/ByteFlowRibbon.hpp"

namespace corvane {
namespace {

// Each sample gets the same two rates and its index as sequence; a test then alters single samples
// to make one stand out. A count of 0 gives an empty window.
std::vector<FlowSample> ribbonSamples(std::size_t count, double deterministic, double expert) {
    std::vector<FlowSample> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i].sequence = i;
        samples[i].deterministicBytesPerSecond = deterministic;
        samples[i].expertBytesPerSecond = expert;
    }
    return samples;
}

struct RibbonBarCase {
    const char* name;
    std::size_t samples;
    std::size_t bars;
    friend void PrintTo(const RibbonBarCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentRibbonBars : public ::testing::TestWithParam<RibbonBarCase> {};

TEST_P(InstrumentRibbonBars, AverageAboutATwelfthOfTheSamplesEach) {
    // Equal rates suffice, as the number of bars is what is compared.
    EXPECT_EQ(ByteFlowRibbon::barMeans(ribbonSamples(GetParam().samples, 1e6, 1e6)).size(), GetParam().bars);
}

// The counts fit groups of samples / 12, rounded down and at least 1. 23 samples give groups of
// one and 23 bars, and 24 give groups of two and 12 bars. 119 give groups of 9, so 13 full groups
// and a last one of two samples make 14, while 120 give exactly 12.
INSTANTIATE_TEST_SUITE_P(Cases, InstrumentRibbonBars,
                         ::testing::Values(RibbonBarCase{"one", 1, 1}, RibbonBarCase{"twentyThree", 23, 23},
                                           RibbonBarCase{"twentyFour", 24, 12},
                                           RibbonBarCase{"hundredNineteen", 119, 14},
                                           RibbonBarCase{"hundredTwenty", 120, 12}, RibbonBarCase{"none", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentRibbon, TextsFollowTheNewestSample) {
    EXPECT_EQ(ByteFlowRibbon::newestRateText({}), "Not reported");
    EXPECT_EQ(ByteFlowRibbon::accessibilitySummary({}), "not reported");
    auto samples = ribbonSamples(2, 900e6, 600e6);
    // The figure is the sum of both lanes, 900 + 600 MB/s, whereas the spoken value keeps them
    // apart.
    EXPECT_EQ(ByteFlowRibbon::newestRateText(samples), "1.50 GB/s");
    EXPECT_EQ(ByteFlowRibbon::accessibilitySummary(samples), "model layers 900 MB/s, routed experts 600 MB/s");
    // One unusable lane makes the sum unusable, so a dash replaces it even though the other lane
    // still has 900 MB/s.
    samples.back().expertBytesPerSecond = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ByteFlowRibbon::newestRateText(samples), "\u2014");
    samples.back() = FlowSample{};
    EXPECT_EQ(ByteFlowRibbon::newestRateText(samples), "\u2014") << "a zero window";
}

TEST(InstrumentRibbon, PeakIsTheLargestTotalFlooredAtOne) {
    EXPECT_EQ(ByteFlowRibbon::peakTotalRate({}), 1);
    // 0.25 + 0.25 is 0.5, raised to 1. The floor keeps the scale from dividing by zero when the
    // window is empty or still.
    EXPECT_EQ(ByteFlowRibbon::peakTotalRate(ribbonSamples(3, 0.25, 0.25)), 1);
    auto samples = ribbonSamples(3, 10, 5);
    samples[1].deterministicBytesPerSecond = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ByteFlowRibbon::peakTotalRate(samples), 15) << "an infinite rate is not a peak";
}

TEST(InstrumentRibbon, LaneShapesRunFromCornerToCorner) {
    const auto one = ByteFlowRibbon::laneShape(ribbonSamples(1, 30, 10), ByteFlowRibbon::Lane::modelLayers, 100, 22);
    // A single sample gives three points: the bottom left corner, the sample at x 0 and the bottom
    // right corner.
    ASSERT_EQ(one.size(), 3);
    EXPECT_EQ(one[0], QPointF(0, 22));
    // The lane is scaled by the peak of both rates together, 30 + 10 = 40, not by its own maximum,
    // so the heights of the two lanes can be compared. y grows downwards, hence 1 minus the share:
    // 22 * 0.25 = 5.5.
    EXPECT_EQ(one[1], QPointF(0, 22 * (1 - 30.0 / 40)));
    EXPECT_EQ(one[2], QPointF(100, 22));
    auto samples = ribbonSamples(3, 0.5, 0.25);
    // The samples sit at x 0, 50 and 100. The negative rate is drawn as zero, as -4 would
    // otherwise put its point below the lane.
    samples[2].expertBytesPerSecond = -4;
    const auto small = ByteFlowRibbon::laneShape(samples, ByteFlowRibbon::Lane::experts, 100, 22);
    EXPECT_EQ(small[1], QPointF(0, 22 * 0.75)) << "rates below one byte per second are scaled against 1";
    EXPECT_EQ(small[2], QPointF(50, 22 * 0.75));
    EXPECT_EQ(small[3], QPointF(100, 22)) << "a negative rate lies on the bottom edge";
}

TEST(InstrumentRibbon, StillBarsAreAtLeastTwoPointsTall) {
    const auto zero = ByteFlowRibbon::barRects(ribbonSamples(5, 0, 0), 200, 22);
    ASSERT_EQ(zero.size(), 5u);
    for (const auto& bar : zero) EXPECT_EQ(bar.height(), 2);
    const auto peak = ByteFlowRibbon::barRects(ribbonSamples(1, 5e6, 5e6), 200, 22);
    ASSERT_EQ(peak.size(), 1u);
    // A bar at the peak fills the height of both lanes, 2 * 22 = 44, and a lone bar takes the full
    // width.
    EXPECT_EQ(peak[0], QRectF(0, 0, 200, 44));
}

TEST(InstrumentRibbon, AnAllZeroLaneShowsOnlyTheTrack) {
    ByteFlowRibbon ribbon(22, "Data flow", false);
    ribbon.setSamples(ribbonSamples(10, 0, 0));
    ribbon.resize(200, ribbon.heightForWidth(200));
    QImage image(ribbon.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    ribbon.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    QColor track = CVColor::track.withOpacity(0.35).resolved(CVAppearance::light);
    QImage expected(1, 1, QImage::Format_ARGB32);
    expected.fill(Qt::white);
    {
        // The translucent track is blended over white by the painter itself, so the expected pixel
        // gets the same rounding as the widget. The inner scope ends the painter before the image
        // is read.
        QPainter painter(&expected);
        painter.fillRect(0, 0, 1, 1, track);
    }
    // Find the lanes: the first row under the header whose middle pixel is not white.
    int laneTop = -1;
    for (int y = 0; y < image.height() && laneTop < 0; ++y) {
        if (image.pixelColor(100, y) != QColor(Qt::white)) laneTop = y;
    }
    ASSERT_GE(laneTop, 0);
    // With lanes of 22 rows and a gap of 2, the second lane starts 24 rows below the first. The
    // offsets 5 and 20 probe the first lane, and 29 and 44 the same depths in the second.
    for (const int y : {laneTop + 5, laneTop + 20, laneTop + 29, laneTop + 44}) {
        EXPECT_EQ(image.pixelColor(100, y), expected.pixelColor(0, 0)) << "y " << y;
    }
}

TEST(InstrumentRibbon, ReducedMotionSwitchesToBars) {
    ByteFlowRibbon ribbon(22, "Data flow", true);
    const int emptyHeight = ribbon.heightForWidth(200);
    ribbon.setSamples(ribbonSamples(3, 1e6, 0));
    // This height is taken before the scoped settings exist, so it is that of the moving lanes: 22
    // + 2 + 22 rows plus what surrounds them.
    const int lanesHeight = ribbon.heightForWidth(200);
    EXPECT_GT(lanesHeight, emptyHeight);
    // The settings hold until this object leaves scope at the end of the test. The samples are set
    // again after it, so the height is measured with reduced motion in force.
    ScopedAccessibilitySettings still(std::make_shared<FixedAccessibilitySettings>(false, true));
    ribbon.setSamples(ribbonSamples(3, 1e6, 0));
    EXPECT_EQ(ribbon.heightForWidth(200), lanesHeight - 2) << "the bars' frame is two lanes without the gap";
    EXPECT_EQ(CVAccessibility::value(&ribbon).toStdString(), "model layers 1 MB/s, routed experts \u2014");
}

}  // namespace
}  // namespace corvane
