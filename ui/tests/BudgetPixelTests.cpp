// The tier bar's pixels on a 600 x 30 image, light, dark and with increased contrast: tier segment
// centres, the 2-pixel budget and minimum marks, and the hatches' colours.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ui/budget/TierBar.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

namespace corvane {
namespace {

using budgettesting::GB;

constexpr int budgetPixelWidth = 600;
constexpr int budgetPixelHeight = 30;
constexpr int budgetPixelRow = 15;

QImage budgetPixelBar(const BudgetPlan& plan, bool showsThreshold, CVAppearance appearance, bool contrast) {
    QImage image(budgetPixelWidth, budgetPixelHeight, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    TierBar::paint(painter, QRectF(0, 0, budgetPixelWidth, budgetPixelHeight),
                   TierBarLayout(plan, budgetPixelWidth, showsThreshold), appearance, contrast);
    painter.end();
    return image;
}

QColor budgetPixelAt(const QImage& image, int x) { return image.pixelColor(x, budgetPixelRow); }

// `over` at `alpha` over `under`, as the raster engine blends it (to within rounding).
QColor budgetPixelBlend(QColor under, QColor over, double alpha) {
    const auto mix = [alpha](int a, int b) { return static_cast<int>(a * (1 - alpha) + b * alpha + 0.5); };
    return QColor(mix(under.red(), over.red()), mix(under.green(), over.green()), mix(under.blue(), over.blue()));
}

bool budgetPixelNear(QColor a, QColor b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST(BudgetTierBarPixels, SegmentCentresAndBudgetMark) {
    // 60 GB of a 120 GB ceiling: the budget ends at x = 300.
    const BudgetPlan plan = budgettesting::layers61Plan(60 * GB, 120 * GB);
    ASSERT_TRUE(plan.isRunnable());
    for (const auto appearance : {CVAppearance::light, CVAppearance::dark}) {
        const QImage image = budgetPixelBar(plan, false, appearance, false);
        const TierBarLayout layout(plan, budgetPixelWidth, false);
        for (std::size_t i = 0; i < layout.segments.size(); ++i) {
            const auto& segment = layout.segments[i];
            if (segment.width < 6) continue;
            const int centre = static_cast<int>(segment.x + segment.width / 2);
            EXPECT_EQ(budgetPixelAt(image, centre), layout.tiers[i].color.resolved(appearance))
                << layout.tiers[i].name << " at " << centre;
        }
        const QColor ink = CVColor::ink.resolved(appearance);
        EXPECT_EQ(budgetPixelAt(image, 299), ink);
        EXPECT_EQ(budgetPixelAt(image, 300), ink);
        EXPECT_NE(budgetPixelAt(image, 298), ink);
        EXPECT_NE(budgetPixelAt(image, 301), ink);
    }
}

TEST(BudgetTierBarPixels, RefusedBarHatchesInCriticalAndMarksTheMinimum) {
    // Minimum 9.1 GB of a 91 GB ceiling: its mark covers x = 59 and 60. 5 GB stated is refused.
    const BudgetPlan plan = budgettesting::layers61Plan(5 * GB, 91 * GB);
    ASSERT_EQ(plan.profile.planMinimumBytes(), 9'100'000'000u);
    ASSERT_FALSE(plan.isRunnable());
    const QImage image = budgetPixelBar(plan, true, CVAppearance::light, false);
    const QColor critical = CVColor::danger.resolved(CVAppearance::light);
    const QColor track = CVColor::track.resolved(CVAppearance::light);
    EXPECT_EQ(budgetPixelAt(image, 59), critical);
    EXPECT_EQ(budgetPixelAt(image, 60), critical);
    EXPECT_NE(budgetPixelAt(image, 58), critical);
    EXPECT_NE(budgetPixelAt(image, 61), critical);
    // The refusal hatch leans red; the beyond-budget hatch (hairline grey) never does.
    bool reddish = false;
    for (int x = 4; x < 30; ++x) {
        const QColor c = budgetPixelAt(image, x);
        reddish = reddish || c.red() > c.green() + 40;
    }
    EXPECT_TRUE(reddish);
    bool lined = false;
    for (int x = 100; x < 590; ++x) {
        const QColor c = budgetPixelAt(image, x);
        EXPECT_LE(c.red(), c.green() + 10) << x;
        lined = lined || c != track;
    }
    EXPECT_TRUE(lined);
}

TEST(BudgetTierBarPixels, IncreasedContrastHatchesFlat) {
    const BudgetPlan plan = budgettesting::layers61Plan(60 * GB, 120 * GB);
    for (const auto appearance : {CVAppearance::light, CVAppearance::dark}) {
        const QImage image = budgetPixelBar(plan, true, appearance, true);
        const QColor expected =
            budgetPixelBlend(CVColor::track.resolved(appearance), CVColor::inkTertiary.resolved(appearance), 0.3);
        for (const int x : {320, 400, 480, 560})
            EXPECT_TRUE(budgetPixelNear(budgetPixelAt(image, x), expected))
                << x << " " << budgetPixelAt(image, x).name().toStdString() << " vs " << expected.name().toStdString();
        // The border is the stronger colour too.
        EXPECT_TRUE(budgetPixelNear(image.pixelColor(300, 0),
                                    CVColor::inkTertiary.resolved(appearance), 40));
    }
}

}  // namespace
}  // namespace corvane
