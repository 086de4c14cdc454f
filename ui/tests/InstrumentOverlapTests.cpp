// The storage overlap meter: overlap share and its figure, the tolerance on the stall identity,
// the hidden read share, texts, spoken value and the bar's colour change on an image.
#include <gtest/gtest.h>

#include <QImage>
#include <limits>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/instruments/OverlapMeter.hpp"

namespace corvane {
namespace {

// Does not force compute plus waited to equal wall, so a case can break that identity on purpose.
StallAccounting overlapStalls(double compute, double waited, double wall) {
    StallAccounting stalls;
    stalls.computeSeconds = compute;
    stalls.computeWaitedOnIOSeconds = waited;
    stalls.wallSeconds = wall;
    return stalls;
}

// The braces zero the fields that are not set here.
ReadAheadAccounting overlapReadAhead(double wait, double read, std::uint64_t peak) {
    ReadAheadAccounting readAhead{};
    readAhead.prefetchWaitSeconds = wait;
    readAhead.stageReadSeconds = read;
    readAhead.peakStagedBytes = peak;
    return readAhead;
}

struct OverlapCase {
    const char* name;
    std::optional<StallAccounting> stalls;
    std::string figure;
    friend void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentOverlapShare : public ::testing::TestWithParam<OverlapCase> {};

// The spoken value is built from the expected figure, so one table checks both: a dash must be
// spoken as "not reported", and a percentage must appear in the sentence unchanged.
TEST_P(InstrumentOverlapShare, IsShownOnlyForAConsistentSplit) {
    EXPECT_EQ(OverlapMeter::figureText(GetParam().stalls), GetParam().figure);
    const std::string spoken = GetParam().figure == "\u2014"
                                   ? "not reported"
                                   : GetParam().figure + " of the expert phase was not blocked waiting for model data";
    EXPECT_EQ(OverlapMeter::accessibilitySummary(GetParam().stalls), spoken);
}

constexpr double overlapNaN = std::numeric_limits<double>::quiet_NaN();

// The share is compute over wall, 7.5 / 10 for 75.0%, and it is shown when the two parts add up to
// the wall time within a tolerance. A wall of 10.000009 is off by 0.9 millionths of itself and
// passes; 10.00002 is off by 2 millionths and gives a dash. The case with -1 and 11 adds up to
// exactly 10 and is still refused, so the sum alone is not enough. A zero wall also adds up but
// leaves nothing to divide by.
INSTANTIATE_TEST_SUITE_P(Cases, InstrumentOverlapShare,
                         ::testing::Values(OverlapCase{"absent", std::nullopt, "\u2014"},
                                           OverlapCase{"threeQuarters", overlapStalls(7.5, 2.5, 10), "75.0%"},
                                           OverlapCase{"noWaiting", overlapStalls(4, 0, 4), "100.0%"},
                                           OverlapCase{"withinTolerance", overlapStalls(7.5, 2.5, 10.000009), "75.0%"},
                                           OverlapCase{"sumOffByMoreThanAMillionth", overlapStalls(7.5, 2.5, 10.00002),
                                                       "\u2014"},
                                           OverlapCase{"waitAboveTheWall", overlapStalls(-1, 11, 10), "\u2014"},
                                           OverlapCase{"zeroWall", overlapStalls(0, 0, 0), "\u2014"},
                                           OverlapCase{"nanCompute", overlapStalls(overlapNaN, 2.5, 10), "\u2014"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentOverlap, SplitsAndTextsFollowTheTimes) {
    const auto stalls = overlapStalls(7.5, 2.5, 10);
    // The bar is cut in the same ratio as the share: 7.5 / 10 of 200 is 150, and the rest is 50.
    EXPECT_EQ(OverlapMeter::stallSplit(stalls, 200), (OverlapMeter::Split{150, 50}));
    // Each time is rounded to whole seconds by itself with halves going up, so 7.5 and 2.5 show as
    // 8 and 3 even though the wall is 10.
    EXPECT_EQ(OverlapMeter::notWaitingText(stalls), "not waiting 0:08");
    EXPECT_EQ(OverlapMeter::waitingText(stalls), "waiting on model data 0:03");
    EXPECT_EQ(OverlapMeter::stallSplit(overlapStalls(4, 0, 4), 200), (OverlapMeter::Split{200, 0}));
}

// The hidden share is one minus wait over read: a wait of 1 against reads of 4 gives 75%. With no
// read time there is no ratio, so the text shows a dash and the split is absent. A wait of 5
// against 4 would give -25%, which is clamped to 0.
TEST(InstrumentOverlap, ReadAheadHidesTheShareOfStagedReadTime) {
    EXPECT_EQ(OverlapMeter::readAheadText(overlapReadAhead(1, 4, 1'200'000'000)),
              "75.0% of read time hidden, staging peaked at 1.20 GB");
    EXPECT_EQ(OverlapMeter::readAheadSplit(overlapReadAhead(1, 4, 0), 100), (OverlapMeter::Split{75, 25}));
    EXPECT_EQ(OverlapMeter::readAheadText(overlapReadAhead(0, 0, 0)),
              "\u2014 of read time hidden, staging peaked at 0 MB");
    EXPECT_FALSE(OverlapMeter::readAheadSplit(overlapReadAhead(0, 0, 0), 100));
    EXPECT_EQ(OverlapMeter::readAheadText(overlapReadAhead(5, 4, 0)).substr(0, 4), "0.0%");
    EXPECT_EQ(OverlapMeter::readAheadSplit(overlapReadAhead(5, 4, 0), 100), (OverlapMeter::Split{0, 100}))
        << "a wait longer than the reads is all caution";
}

TEST(InstrumentOverlap, TheBarChangesColourAtThreeQuarters) {
    OverlapMeter meter("Overlap", false);
    meter.setAccounting(overlapStalls(7.5, 2.5, 10), std::nullopt);
    EXPECT_EQ(CVAccessibility::value(&meter).toStdString(),
              "75.0% of the expert phase was not blocked waiting for model data");
    meter.resize(200, meter.heightForWidth(200));
    QImage image(meter.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    meter.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor computing = CVColor::inkTertiary.resolved(CVAppearance::light);
    const QColor waiting = CVColor::warning.resolved(CVAppearance::light);
    int barY = -1;
    // Column 100 lies in the computing part, which ends at 150, so the first matching pixel from
    // the top finds the bar without fixing the height of the text above it.
    for (int y = 0; y < image.height() && barY < 0; ++y) {
        if (image.pixelColor(100, y) == computing) barY = y;
    }
    ASSERT_GE(barY, 0);
    // Six pixels down is inside the bar, clear of its top edge. Pixels 149 and 150 are direct
    // neighbours, so a boundary moved by a single pixel fails one of these checks.
    EXPECT_EQ(image.pixelColor(149, barY + 6), computing);
    EXPECT_EQ(image.pixelColor(150, barY + 6), waiting);
    EXPECT_EQ(image.pixelColor(190, barY + 6), waiting);
}

}  // namespace
}  // namespace corvane
