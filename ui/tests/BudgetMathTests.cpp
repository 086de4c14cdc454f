// The budget views' arithmetic and words without widgets: the dial's steps and proposals, the tier
// bar's geometry and tiers per strategy, and what the bar and the dial say.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "display-text/CVFormat.hpp"
#include "ui/budget/BudgetFigures.hpp"
#include "ui/budget/DialMath.hpp"
#include "ui/budget/MemoryDialWording.hpp"
#include "ui/budget/TierBarLayout.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

namespace corvane {
namespace {

using budgettesting::GB;
using budgettesting::MB;

// As a double this rounds up to 2^64, one more than the type can hold, so a careless conversion
// back would be out of range. The cases built on it guard that edge.
constexpr std::uint64_t budgetMathMax = std::numeric_limits<std::uint64_t>::max();

// Expected sentences are built with the same formatter the views' figures are compared against, so
// these tests pin the wording and the choice of figures, not how a byte count is rounded or its
// unit picked.
QString budgetMathBytes(std::uint64_t count) { return QString::fromStdString(CVFormat::bytes(count)); }

// A step is the ceiling divided by 200 in whole numbers, raised to at least 1. At 199 the division
// gives 0, which would leave the arrow keys dead, so the floor of one byte applies; 64,000,000,000
// gives 320,000,000.
TEST(BudgetDialMath, KeyStepFollowsTheCeiling) {
    struct Case {
        const char* name;
        std::uint64_t ceiling;
        std::uint64_t step;
    };
    const Case cases[] = {
        {"zero ceiling steps one byte", 0, 1},
        {"199 bytes steps one byte", 199, 1},
        {"200 bytes steps one byte", 200, 1},
        {"64 GB steps 320 MB", 64'000'000'000, 320'000'000},
        {"largest ceiling", budgetMathMax, budgetMathMax / 200},
    };
    for (const auto& c : cases) EXPECT_EQ(DialMath::keyStep(c.ceiling), c.step) << c.name;
}

// The position is held to the track, divided by its width and multiplied by the ceiling, then
// truncated: 150 of 600 gives a quarter, and 1 of 3 with a ceiling of 10 gives 3.33, so 3. An
// unusable width is told apart from an unusable position.
TEST(BudgetDialMath, DragsProposeALinearShareOfTheCeiling) {
    struct Case {
        const char* name;
        double x;
        double width;
        std::uint64_t ceiling;
        // No value means the drag is ignored and the budget stays. That differs from 0, which is a
        // real proposal to drop the budget to nothing.
        std::optional<std::uint64_t> proposed;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"left of the track proposes 0", -40, 600, 64 * GB, 0},
        {"right of the track proposes the ceiling", 900, 600, 64 * GB, 64 * GB},
        {"the right end proposes the ceiling", 600, 600, 64 * GB, 64 * GB},
        {"a quarter of the way", 150, 600, 64 * GB, 16 * GB},
        {"truncated toward zero", 1, 3, 10, 3},
        {"no width yet ignores the drag", 10, 0, 64 * GB, std::nullopt},
        {"a NaN width ignores the drag", 10, nan, 64 * GB, std::nullopt},
        {"a NaN position proposes 0", nan, 600, 64 * GB, 0},
        {"a zero ceiling proposes 0", 300, 600, 0, 0},
        {"just short of the end of the largest ceiling stays within it", 599.9999, 600, budgetMathMax,
         static_cast<std::uint64_t>(599.9999 / 600 * 18446744073709551616.0)},
        {"the end of the largest ceiling gives it exactly", 600, 600, budgetMathMax, budgetMathMax},
    };
    for (const auto& c : cases) EXPECT_EQ(DialMath::dragProposal(c.x, c.width, c.ceiling), c.proposed) << c.name;
}

TEST(BudgetDialMath, FractionsNearTheTopOfTheRangeNeverLeaveIt) {
    // The largest ceiling is 2^64 as a double: a whole fraction of it is no valid integer, so the
    // ceiling itself; the fraction just below 1 gives 2^64 − 2^11.
    EXPECT_EQ(DialMath::fractionOfCeiling(1.0, budgetMathMax), budgetMathMax);
    // One step below 1 is 1 − 2^-53, and times 2^64 that takes off 2^11 = 2048. Counted from the
    // largest integer, 2^64 − 1, the distance is 2047.
    EXPECT_EQ(DialMath::fractionOfCeiling(std::nextafter(1.0, 0.0), budgetMathMax), budgetMathMax - 2047);
    EXPECT_EQ(DialMath::fractionOfCeiling(-0.5, budgetMathMax), 0u);
    // An infinite share is capped to the ceiling before any conversion to an integer, which would
    // be undefined for a value that large.
    EXPECT_EQ(DialMath::fractionOfCeiling(std::numeric_limits<double>::infinity(), 7), 7u);
}

// A key moves the budget by one step and the result is held between 0 and the ceiling. The sums
// are unsigned, so both ends need care: 319,999,999 less a step of 320,000,000 would wrap to a
// huge budget, and the largest budget plus a step would wrap to a small one.
TEST(BudgetDialMath, KeysStepWithinTheBounds) {
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::uint64_t ceiling;
        bool increase;
        std::uint64_t proposed;
    };
    const std::uint64_t ceiling = 64'000'000'000;
    // Written out rather than taken from keyStep, so a mistake in the step can't cancel itself out
    // in the expected values. A budget above the ceiling comes back to the ceiling even when the
    // key pressed is the decreasing one.
    const std::uint64_t step = 320'000'000;
    const Case cases[] = {
        {"right steps up", 10 * GB, ceiling, true, 10 * GB + step},
        {"left steps down", 10 * GB, ceiling, false, 10 * GB - step},
        {"left at 0 proposes 0", 0, ceiling, false, 0},
        {"left under one step proposes 0", step - 1, ceiling, false, 0},
        {"right at the ceiling proposes the ceiling", ceiling, ceiling, true, ceiling},
        {"right past the ceiling proposes the ceiling", ceiling + 5 * step, ceiling, true, ceiling},
        {"left a step past the ceiling proposes the ceiling", ceiling + step, ceiling, false, ceiling},
        {"left far past the ceiling proposes the ceiling", ceiling + 7 * step, ceiling, false, ceiling},
        {"right from the largest budget saturates", budgetMathMax, budgetMathMax, true, budgetMathMax},
        {"left from the largest budget", budgetMathMax, budgetMathMax, false, budgetMathMax - budgetMathMax / 200},
        {"budget above 2^63 with a small ceiling", (1ull << 63) + 5, ceiling, false, ceiling},
        {"tiny ceiling steps one byte", 199, 199, false, 198},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DialMath::keyProposal(c.budget, c.ceiling, c.increase), c.proposed) << c.name;
}

// Slider positions arrive as doubles, so NaN and values far past the integer range must be settled
// before conversion: NaN becomes 0, 1e30 is cut to the end of the range, and 42.9 loses its
// fraction.
TEST(BudgetDialMath, SliderValuesAreRaisedTruncatedAndBounded) {
    struct Case {
        const char* name;
        double value;
        std::uint64_t ceiling;
        std::uint64_t proposed;
    };
    const Case cases[] = {
        {"negative raised to 0", -12.5, 100, 0},
        {"NaN gives 0", std::numeric_limits<double>::quiet_NaN(), 100, 0},
        {"fraction truncated", 42.9, 100, 42},
        {"past the range gives its end", 1e30, 100, 100},
        {"a zero ceiling ranges to 1", 1.0, 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(DialMath::sliderProposal(c.value, c.ceiling), c.proposed) << c.name;
    // A ceiling of 0 still gives a range from 0 to 1, so the slider is not left with an empty one.
    // This is why a value of 1 is accepted there, although a drag on the same ceiling proposes 0.
    EXPECT_EQ(DialMath::sliderMaximum(0), 1u);
    EXPECT_EQ(DialMath::sliderMaximum(64 * GB), 64 * GB);
}

// The thumb is 6 wide and its offset is its left edge. Half of 600 is 300, less 3 gives 297. At
// budget 0 the same sum gives −3, raised to 0, and at the ceiling 597, lowered to 594 so the thumb
// stays on the track.
TEST(BudgetDialMath, ThumbIsCentredExceptAtTheEnds) {
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::uint64_t ceiling;
        double offset;
    };
    const Case cases[] = {
        {"centred on the budget", 50, 100, 297},
        {"kept inside the left end", 0, 100, 0},
        {"kept inside the right end", 100, 100, 594},
        {"a budget past the ceiling sits at W - 6", 500, 100, 594},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(DialMath::thumbOffset(c.budget, c.ceiling, 600), c.offset) << c.name;
    // With no width the right limit would be −6, so the left limit of 0 has to win.
    EXPECT_DOUBLE_EQ(DialMath::thumbOffset(50, 100, 0), 0);
}

// Width is the share of the ceiling times the full width, capped at that width: 50 of 100 over 600
// gives 300. Counting a ceiling of 0 as 1 avoids a division by zero, and lets zero bytes still
// draw nothing while one byte fills the bar.
TEST(BudgetTierBar, ScaleTreatsACeilingOfZeroAsOne) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::uint64_t ceiling;
        double width;
    };
    const Case cases[] = {
        {"ceiling 0, one byte fills", 1, 0, 600},
        {"ceiling 1, one byte fills", 1, 1, 600},
        {"ceiling 0, zero bytes empty", 0, 0, 0},
        {"half", 50, 100, 300},
        {"past the ceiling is capped", 500, 100, 600},
        {"largest counts", budgetMathMax, budgetMathMax, 600},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(tierBarScaled(c.bytes, c.ceiling, 600), c.width) << c.name;
}

// Keeps the tiers in the order they are returned, which is the order they are stacked along the
// bar, so comparing the lists also checks the order.
std::vector<std::string> budgetTierNames(const BudgetPlan& plan) {
    std::vector<std::string> names;
    for (const auto& tier : tierItems(plan)) names.push_back(tier.name);
    return names;
}

TEST(BudgetTierBar, TiersPerStrategy) {
    struct Case {
        const char* name;
        BudgetPlan plan;
        std::vector<std::string> names;
        std::vector<CVDynamicColor> colors;
    };
    const Case cases[] = {
        {"residency", budgettesting::layers61Plan(60 * GB),
         {"Working floor", "Staged", "Pinned", "Hot set", "Free"},
         {CVColor::slate, CVColor::teal, CVColor::accent, CVColor::emerald, CVColor::track}},
        {"bounded streaming", budgettesting::boundedPlan(5 * GB),
         {"Bounded execution", "Pinned", "Experts", "Headroom"},
         {CVColor::slate, CVColor::accent, CVColor::emerald, CVColor::track}},
        {"rung ladder", budgettesting::qwen4Plan(500 * MB),
         {"Working set", "Pinned", "Experts", "Headroom"},
         {CVColor::slate, CVColor::accent, CVColor::emerald, CVColor::track}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(budgetTierNames(c.plan), c.names) << c.name;
        const auto tiers = tierItems(c.plan);
        // The index is bounded by both lists because a mismatch in the names above does not stop
        // the test, and a missing or extra tier must not read past the end of either.
        for (std::size_t i = 0; i < tiers.size() && i < c.colors.size(); ++i)
            EXPECT_EQ(tiers[i].color, c.colors[i]) << c.name << " " << tiers[i].name;
    }
}

// A budget of 60 against a ceiling of 120 takes half of the 600 width, so the tiers end at 300 and
// the stretch beyond the budget fills the other 300.
TEST(BudgetTierBar, RunnablePlanStacksItsTiersAtScale) {
    const BudgetPlan plan = budgettesting::layers61Plan(60 * GB, 120 * GB);
    ASSERT_TRUE(plan.isRunnable());
    const TierBarLayout layout(plan, 600, true);
    const auto tiers = tierItems(plan);
    ASSERT_EQ(layout.segments.size(), tiers.size());
    double x = 0;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        EXPECT_DOUBLE_EQ(layout.segments[i].x, x) << tiers[i].name;
        EXPECT_DOUBLE_EQ(layout.segments[i].width, tierBarScaled(tiers[i].bytes, 120 * GB, 600)) << tiers[i].name;
        // The running edge grows by the width the layout itself reports, so a gap or an overlap
        // shows up as a wrong x on the next segment.
        x += layout.segments[i].width;
    }
    // The tiers account for the whole budget: floor, staged, pinned, hot set and free.
    EXPECT_NEAR(x, 300, 1e-6);
    EXPECT_DOUBLE_EQ(layout.refusalHatchWidth, 0);
    EXPECT_DOUBLE_EQ(layout.beyondBudgetX, 300);
    EXPECT_DOUBLE_EQ(layout.beyondBudgetWidth, 300);
    // Marks sit one unit left of the edge they point at, so the budget's edge at 300 puts its mark
    // at 299. The minimum's mark follows the same rule on the next line.
    EXPECT_DOUBLE_EQ(layout.budgetMarkX, 299);
    EXPECT_DOUBLE_EQ(layout.minimumMarkX, tierBarScaled(plan.profile.planMinimumBytes(), 120 * GB, 600) - 1);
    // The threshold hatch and the minimum mark are faded while the plan runs. A refused plan shows
    // both at full strength.
    EXPECT_DOUBLE_EQ(layout.thresholdHatchOpacity, 0.5);
    EXPECT_DOUBLE_EQ(layout.minimumMarkOpacity, 0.55);
}

// The first case states half the minimum under a ceiling of twice the minimum, so on a width of
// 600 the budget ends at 150 and the minimum at 300. That leaves 450 beyond the budget, with the
// marks at 149 and 299.
TEST(BudgetTierBar, RefusedAndEdgeLayouts) {
    struct Case {
        const char* name;
        BudgetPlan plan;
        bool runnable;
        double refusalHatch;
        double beyondWidth;
        double budgetMark;
        double minimumMark;
        double thresholdHatch;
    };
    const std::uint64_t minimum61 = budgettesting::layers61Profile().planMinimumBytes();
    // This profile has a minimum of 0, which brings out a difference between the marks: the budget
    // mark is kept at 0 or above, while the minimum mark is allowed to fall to −1. With a ceiling
    // of 0, a budget of 5 is measured against 1 and capped at the full width.
    MemoryProfile empty;
    const Case cases[] = {
        {"below the minimum hatches the stated budget", budgettesting::layers61Plan(minimum61 / 2, minimum61 * 2),
         false, 150, 450, 149, 299, 300},
        {"above the ceiling: mark at W - 1, no beyond hatch", budgettesting::layers61Plan(200 * GB, 100 * GB), false,
         600, 0, 599, tierBarScaled(minimum61, 100 * GB, 600) - 1, tierBarScaled(minimum61, 100 * GB, 600)},
        {"minimum 0 puts its mark at -1", BudgetPlan(ModelID{"empty"}, "Empty", empty, 0, 8, 100, std::nullopt, 1),
         true, 0, 600, 0, -1, 0},
        {"ceiling 0 with any budget fills", BudgetPlan(ModelID{"empty"}, "Empty", empty, 5, 8, 0, std::nullopt, 1),
         false, 600, 0, 599, -1, 0},
    };
    for (const auto& c : cases) {
        const TierBarLayout layout(c.plan, 600, true);
        EXPECT_EQ(layout.runnable, c.runnable) << c.name;
        EXPECT_DOUBLE_EQ(layout.refusalHatchWidth, c.refusalHatch) << c.name;
        EXPECT_DOUBLE_EQ(layout.beyondBudgetWidth, c.beyondWidth) << c.name;
        EXPECT_DOUBLE_EQ(layout.budgetMarkX, c.budgetMark) << c.name;
        EXPECT_DOUBLE_EQ(layout.minimumMarkX, c.minimumMark) << c.name;
        EXPECT_DOUBLE_EQ(layout.thresholdHatchWidth, c.thresholdHatch) << c.name;
        // A refused plan has no tiers to stack, so its bar is made of the hatches and marks alone.
        if (!c.runnable) {
            EXPECT_TRUE(layout.segments.empty()) << c.name;
            EXPECT_DOUBLE_EQ(layout.thresholdHatchOpacity, 1) << c.name;
            EXPECT_DOUBLE_EQ(layout.minimumMarkOpacity, 1) << c.name;
        }
    }
}

// The pinned counts jump between 0 and the number of layers, with nothing between: dense weights
// come in for all layers at one rung, and experts for all layers at a later one.
TEST(BudgetTierBar, Qwen4PinningIsAllOrNothing) {
    const Qwen4DialProfile profile = budgettesting::qwen4Profile();
    const std::int64_t layers = profile.ladder.config.numberOfLayers;
    // The cases index up to snap point 3, so a shorter ladder has to stop the test here.
    ASSERT_GE(profile.snapPoints.size(), 4u);
    struct Case {
        const char* name;
        std::uint64_t budget;
        bool densePinned;
        bool expertsPinned;
    };
    // The upper two budgets sit 5,000 bytes past their snap point, so they land on that rung
    // rather than exactly on its edge. The floor case uses the snap point itself.
    const Case cases[] = {
        {"floor pins nothing", profile.snapPoints[0].bytes, false, false},
        {"dense rung pins every layer's dense weights", profile.snapPoints[1].bytes + 5'000, true, false},
        {"full rung pins every expert too", profile.snapPoints[3].bytes + 5'000, true, true},
    };
    for (const auto& c : cases) {
        const BudgetPlan plan = budgettesting::qwen4Plan(c.budget);
        // The plan is dereferenced for its byte counts below, so its absence must end the test
        // rather than only be recorded.
        ASSERT_TRUE(plan.qwen4Plan) << c.name;
        const BudgetFigures figures = BudgetFigures::of(plan);
        EXPECT_EQ(figures.pinnedLayerCount, c.densePinned ? layers : 0) << c.name;
        EXPECT_EQ(figures.residentProjectionCount, c.expertsPinned ? layers : 0) << c.name;
        EXPECT_EQ(figures.expertBytes, plan.qwen4Plan->pinnedExpertBytes) << c.name;
        // Pinned bytes are the sum of four dense parts. Expert bytes are checked on their own
        // above and must stay out of this sum, or the bar would count them twice.
        EXPECT_EQ(figures.pinnedBytes, plan.qwen4Plan->pinnedLayerDenseBytes + plan.qwen4Plan->pinnedFinalMixerBytes +
                                           plan.qwen4Plan->pinnedHeadBytes + plan.qwen4Plan->pinnedMTPDenseBytes)
            << c.name;
    }
}

TEST(BudgetTierBar, SpokenValues) {
    const BudgetPlan below = budgettesting::layers61Plan(5 * GB);
    const std::uint64_t minimum = below.profile.planMinimumBytes();
    EXPECT_EQ(tierBarAccessibilityValue(below), QStringLiteral("refused: ") + budgetMathBytes(5 * GB) +
                                                    QStringLiteral(" stated, below the ") + budgetMathBytes(minimum) +
                                                    QStringLiteral(" this model needs"));
    // Here the budget is over the ceiling instead of under the minimum. The plan is refused as
    // well, but wording that blames the minimum would give the wrong reason.
    const QString above = tierBarAccessibilityValue(budgettesting::layers61Plan(300 * GB, 100 * GB));
    EXPECT_TRUE(above.startsWith(QStringLiteral("refused: "))) << above.toStdString();
    EXPECT_FALSE(above.contains(QStringLiteral("below"))) << above.toStdString();

    const BudgetPlan residency = budgettesting::layers61Plan(60 * GB);
    ASSERT_TRUE(residency.isRunnable());
    const BudgetFigures figures = BudgetFigures::of(residency);
    // The expected sentence below names a pinned part without a condition, so the chosen budget
    // has to pin at least one layer.
    ASSERT_GT(figures.pinnedLayerCount, 0);
    QString expected = QStringLiteral("working floor ") + budgetMathBytes(residency.executionFloorBytes());
    // The bar leaves out a staged part of zero bytes, so it is added only when there is something
    // to say.
    if (residency.stagedBytes() != 0) expected += QStringLiteral(", staged ") + budgetMathBytes(residency.stagedBytes());
    expected += QStringLiteral(", pinned ") + QString::number(figures.pinnedLayerCount) + QStringLiteral(" layers, ") +
                budgetMathBytes(figures.pinnedBytes);
    expected += QStringLiteral(", free ") + budgetMathBytes(residency.spareBudgetBytes());
    // With no expert bytes the hot set goes unmentioned, which is why the expected sentence has no
    // such part.
    EXPECT_EQ(figures.expertBytes, 0u);
    EXPECT_EQ(tierBarAccessibilityValue(residency), expected);

    // No pin plan at the minimum of an empty profile: no pinned and no hot-set part.
    const BudgetPlan bare(ModelID{"empty"}, "Empty", MemoryProfile{}, 0, 8, 100, std::nullopt, 1);
    EXPECT_FALSE(tierBarAccessibilityValue(bare).contains(QStringLiteral("pinned")));
    EXPECT_FALSE(tierBarAccessibilityValue(bare).contains(QStringLiteral("hot set")));

    const BudgetPlan bounded = budgettesting::boundedPlan(10 * GB);
    ASSERT_TRUE(bounded.isRunnable());
    const BudgetFigures boundedFigures = BudgetFigures::of(bounded);
    const QString spoken = tierBarAccessibilityValue(bounded);
    // Only the opening and the closing are fixed, since the parts between them depend on what the
    // plan pins.
    EXPECT_TRUE(spoken.startsWith(QStringLiteral("bounded execution floor ") +
                                  budgetMathBytes(bounded.executionFloorBytes())))
        << spoken.toStdString();
    EXPECT_TRUE(spoken.endsWith(QStringLiteral("budget headroom ") + budgetMathBytes(bounded.spareBudgetBytes())));
    // The experts part is expected only when some projections are resident. It then gives the
    // resident count out of the total.
    if (boundedFigures.residentProjectionCount > 0) {
        EXPECT_TRUE(spoken.contains(QStringLiteral("experts ") +
                                    QString::number(boundedFigures.residentProjectionCount) + QStringLiteral(" of ") +
                                    QString::number(boundedFigures.projectionCount) + QStringLiteral(" projections, ")))
            << spoken.toStdString();
    }
}

// The dial speaks its budget first and then what became of it: the shortfall when refused, the
// tiers when it runs. The shortfall is an unsigned difference, so 5 GB has to lie below the
// profile's minimum for the expected text to make sense.
TEST(BudgetDialWording, SpokenDialValues) {
    const BudgetPlan refused = budgettesting::layers61Plan(5 * GB);
    const std::uint64_t minimum = refused.profile.planMinimumBytes();
    EXPECT_EQ(memoryDialAccessibilityValue(refused), budgetMathBytes(5 * GB) + QStringLiteral(", refused, short by ") +
                                                          budgetMathBytes(minimum - 5 * GB));
    const BudgetPlan residency = budgettesting::layers61Plan(60 * GB);
    const BudgetFigures figures = BudgetFigures::of(residency);
    // Unlike the bar, the dial names the hot set even when it is zero bytes.
    EXPECT_EQ(memoryDialAccessibilityValue(residency),
              budgetMathBytes(60 * GB) + QStringLiteral(", floor ") + budgetMathBytes(residency.executionFloorBytes()) +
                  QStringLiteral(", staged ") + budgetMathBytes(residency.stagedBytes()) + QStringLiteral(", ") +
                  QString::number(figures.pinnedLayerCount) + QStringLiteral(" layers pinned at ") +
                  budgetMathBytes(figures.pinnedBytes) + QStringLiteral(", hot set ") + budgetMathBytes(0) +
                  QStringLiteral(", free ") + budgetMathBytes(residency.spareBudgetBytes()));
    const BudgetPlan bounded = budgettesting::boundedPlan(10 * GB);
    EXPECT_EQ(memoryDialAccessibilityValue(bounded),
              budgetMathBytes(10 * GB) + QStringLiteral(", bounded execution floor ") +
                  budgetMathBytes(bounded.executionFloorBytes()) + QStringLiteral(", headroom ") +
                  budgetMathBytes(bounded.spareBudgetBytes()));
    // This wording states only the budget and when it was set, with none of the tier figures the
    // spoken value carries.
    EXPECT_EQ(memoryDialReadOnlyText(bounded),
              QStringLiteral("memory budget ") + budgetMathBytes(10 * GB) + QStringLiteral(", stated at start"));
}

// Budget and ceiling are both set to the minimum and then to one byte less, which pins the limit
// exactly: a device that offers just the minimum gets no card.
TEST(BudgetDialWording, CeilingCardAppearsOnlyBelowTheMinimum) {
    const std::uint64_t minimum = budgettesting::layers61Profile().planMinimumBytes();
    EXPECT_FALSE(ceilingCardWording(budgettesting::layers61Plan(minimum, minimum), "Sixty-one"));
    // From here on every line depends on the card existing, so its absence is asserted before it
    // is read.
    const auto card = ceilingCardWording(budgettesting::layers61Plan(minimum - 1, minimum - 1), "Sixty-one");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->headline, QStringLiteral("Corvane will not run Sixty-one here."));
    EXPECT_EQ(card->message, QStringLiteral("This device offers ") + budgetMathBytes(minimum - 1) +
                                 QStringLiteral(". Sixty-one needs ") + budgetMathBytes(minimum) +
                                 QStringLiteral(" before anything else. Downloading it is still allowed \u2014 an "
                                                "artifact can live here and run elsewhere."));
    // The named error gives the model's id and plain byte counts, while the message uses the
    // display name and formatted sizes. The two counts differ by a single byte here, which
    // rounding to a larger unit could hide.
    EXPECT_EQ(card->namedError, QStringLiteral("layers-61 asked for ") + QString::number(minimum - 1) +
                                    QStringLiteral(" bytes; this runtime requires at least ") +
                                    QString::number(minimum));
}

// The budgets are the two extremes under the largest ceiling, where the ratios are 0 and 1. The
// check for finite values rejects infinity as well as NaN, since either would spoil the geometry
// handed to the painter.
TEST(BudgetDialWording, BadBudgetsNeverPaintNaN) {
    for (const std::uint64_t budget : {std::uint64_t{0}, budgetMathMax}) {
        const BudgetPlan plan = budgettesting::layers61Plan(budget, budgetMathMax);
        const TierBarLayout layout(plan, 600, true);
        for (const double value : {layout.refusalHatchWidth, layout.beyondBudgetWidth, layout.budgetMarkX,
                                   layout.minimumMarkX, layout.thresholdHatchWidth})
            EXPECT_TRUE(std::isfinite(value)) << budget;
        EXPECT_FALSE(memoryDialAccessibilityValue(plan).contains(QStringLiteral("nan")));
    }
}

}  // namespace
}  // namespace corvane
