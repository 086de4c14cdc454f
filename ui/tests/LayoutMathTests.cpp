/*
 * Checks layout arithmetic and simple drawing against numbers worked out by hand. The flow rows
 * and the two-column geometry are plain values: sizes and an offered width go in, and rows, points
 * and rectangles come out, without a widget. The hatch and the progress bar are also rendered into
 * transparent images, so single pixels can be read back.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <limits>

#include "ui/design/AccessibilitySettings.hpp"
#include "ui/kit/FlowLayout.hpp"
#include "ui/kit/Hatch.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageLayouts.hpp"

namespace corvane {
namespace {

// Three children of 50 with two gaps of 10 need exactly 170, the width around which the wrapping
// tests turn.
std::vector<QSizeF> flowThreeFifties() { return {{50, 10}, {50, 10}, {50, 10}}; }

TEST(FlowRowLines, ExactWidthFitsAndOneLessWraps) {
    const FlowRow flow{10, 4};
    EXPECT_EQ(flow.rows(flowThreeFifties(), 170).size(), 1U);
    const auto wrapped = flow.rows(flowThreeFifties(), 169);
    ASSERT_EQ(wrapped.size(), 2U);
    EXPECT_EQ(wrapped[1].indices, std::vector<int>{2});
}

// An open width gives 50 + 10 + 30 = 90, and the height of the taller child. At width 0 each child
// still gets a line: 3 × 10 plus 2 gaps of 4 is 38. The reported width then stays at the offered
// 0, although the children are wider.
TEST(FlowRowLines, OpenWidthIsOneLineAndZeroWidthIsOneLineEach) {
    const FlowRow flow{10, 4};
    EXPECT_EQ(flow.sizeThatFits({{50, 10}, {30, 20}}, std::nullopt), QSizeF(90, 20));
    const auto narrow = flow.rows(flowThreeFifties(), 0);
    EXPECT_EQ(narrow.size(), 3U);
    EXPECT_EQ(flow.sizeThatFits(flowThreeFifties(), 0), QSizeF(0, 38));
    EXPECT_EQ(flow.sizeThatFits({}, 100), QSizeF(0, 0));
}

// Two children and a gap fill 110 exactly. That line is 30 high, so the child of height 10 sits at
// (30 − 10) / 2 = 10. The third starts at 30 + 4 = 34.
TEST(FlowRowLines, ChildrenOfALineAreCentredAndTheNextLineFollowsTheTallest) {
    const FlowRow flow{10, 4};
    const auto points = flow.placements({{50, 10}, {50, 30}, {50, 10}}, QPointF(0, 0), 110);
    EXPECT_EQ(points[0], QPointF(0, 10));
    EXPECT_EQ(points[1], QPointF(60, 0));
    EXPECT_EQ(points[2], QPointF(0, 34));
}

struct ColumnsCase {
    const char* name;
    qreal minimumWide;
    std::optional<qreal> offered;
    QRectF leading;
    QRectF trailing;
    QSizeF size;
};

class CVColumnsMath : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(CVColumnsMath, PlacesAndSizes) {
    const auto& c = GetParam();
    // The numbers are the gap between columns, the least width for two columns, the fixed trailing
    // width and the gap when stacked.
    const CVColumnsGeometry geometry{16, c.minimumWide, 180, 8};
    const auto heightOf = [](qreal) { return 20.0; };
    EXPECT_EQ(geometry.size(c.offered, 2, heightOf, heightOf), c.size) << c.name;
    // An open width has a size but no rectangle to place into, so that case checks the size alone.
    if (c.offered) {
        const auto placement = geometry.place(QRectF(0, 0, *c.offered, 100), 2, heightOf, heightOf);
        ASSERT_TRUE(placement);
        EXPECT_EQ(placement->leading, c.leading) << c.name;
        EXPECT_EQ(placement->trailing, c.trailing) << c.name;
    }
}

// At 600 the leading column gets 600 − 16 − 180 = 404 and the trailing one starts at 420. At 500,
// below 520, they stack: the second starts at 20 + 8 = 28 and the total is 48. At 190 the leading
// width would be −6, so it is held at 0, and the trailing column keeps its 180 and runs past the
// edge.
INSTANTIATE_TEST_SUITE_P(
    Cases, CVColumnsMath,
    ::testing::Values(ColumnsCase{"WideAt600", 520, 600, QRectF(0, 0, 404, 20), QRectF(420, 0, 180, 20), {600, 20}},
                      ColumnsCase{"StackedAt500", 520, 500, QRectF(0, 0, 500, 20), QRectF(0, 28, 500, 20), {500, 48}},
                      ColumnsCase{"OpenIsWideAtMinimum", 520, std::nullopt, {}, {}, {520, 20}},
                      ColumnsCase{
                          "NeverNegativeLeading", 100, 190, QRectF(0, 0, 0, 20), QRectF(16, 0, 180, 20), {190, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

// The geometry is defined for exactly two subviews; with another count it has no height and no
// placement.
TEST(CVColumnsMathCount, OtherThanTwoSubviewsIsEmpty) {
    const CVColumnsGeometry geometry{16, 520, 180, 8};
    const auto heightOf = [](qreal) { return 20.0; };
    EXPECT_EQ(geometry.size(600, 1, heightOf, heightOf).height(), 0);
    EXPECT_EQ(geometry.size(600, 3, heightOf, heightOf).height(), 0);
    EXPECT_FALSE(geometry.place(QRectF(0, 0, 600, 10), 3, heightOf, heightOf));
}

// Lines start one height to the left, at −20, so the lower left corner is covered too. Twenty
// steps of 6 span the 120 of width plus height, and the last start is −20 + 19 × 6 = 94.
TEST(HatchLines, HundredByTwentyWithSpacingSixHasTwentyLines) {
    EXPECT_EQ(Hatch::lineCount(100, 20, 6), 20);
    const auto path = Hatch::diagonalPath(100, 20, 6);
    EXPECT_EQ(path.elementAt(0).x, -20);
    // Each line adds two path elements, a move and a line, so the last but one is the start of the
    // last line.
    EXPECT_EQ(path.elementAt(path.elementCount() - 2).x, 94);
    EXPECT_EQ(Hatch::lineCount(0, 0, 6), 0);
    EXPECT_GT(Hatch::lineCount(10, 10, 0), 0);  // a spacing of zero still advances
}

QImage hatchImage(bool increasedContrast) {
    // The override holds for as long as this object lives, so it comes before the hatch and
    // outlasts the rendering.
    ScopedAccessibilitySettings settings(std::make_shared<FixedAccessibilitySettings>(increasedContrast, false));
    Hatch hatch(CVColor::ink, 6, 1);
    hatch.resize(100, 20);
    QImage image(100, 20, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // DrawChildren leaves out the window background, which would otherwise fill the transparent
    // pixels that the test counts.
    hatch.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(HatchPixels, FlatTintUnderIncreasedContrastAndLinesOtherwise) {
    const QImage flat = hatchImage(true);
    const int alpha = qAlpha(flat.pixel(0, 0));
    // 0.3 × 255 is 76.5; the tolerance covers rounding.
    EXPECT_NEAR(alpha, 0.3 * 255, 2);
    for (int x = 0; x < 100; x += 7)
        for (int y = 0; y < 20; y += 3) EXPECT_EQ(qAlpha(flat.pixel(x, y)), alpha);
    const QImage lines = hatchImage(false);
    int transparent = 0;
    for (int x = 0; x < 100; ++x)
        if (qAlpha(lines.pixel(x, 10)) == 0) ++transparent;
    EXPECT_GT(transparent, 30);
}

QImage progressImage(double fraction) {
    CVProgressBar bar(fraction, 6);
    bar.resize(100, 6);
    QImage image(100, 6, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The points are chosen to tell: x 90 is filled only if the bar is nearly full, and x 10 stays
// track only if it is nearly empty. The spoken value is clamped in the same way, and a value that
// is not a number speaks as 0%.
TEST(ProgressBarPixels, OverfullIsFullAndNegativeIsEmpty) {
    const QColor fill = CVColor::interactive.resolved(CVAppearance::light);
    const QColor track = CVColor::hairline.resolved(CVAppearance::light);
    EXPECT_EQ(QColor(progressImage(1.7).pixel(90, 3)), fill);
    EXPECT_EQ(QColor(progressImage(-0.2).pixel(10, 3)), track);
    EXPECT_EQ(CVProgressBar::spokenValue(1.7), "100%");
    EXPECT_EQ(CVProgressBar::spokenValue(-0.2), "0%");
    EXPECT_EQ(CVProgressBar::spokenValue(std::numeric_limits<double>::quiet_NaN()), "0%");
}

}  // namespace
}  // namespace corvane
