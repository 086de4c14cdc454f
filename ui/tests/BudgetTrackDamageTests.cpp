// What the dial's track repaints when its plan changes: the spans worked out from two drawn states,
// and the painted track after a run of partial repaints matching a track painted afresh.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QImage>
#include <cmath>
#include <functional>
#include <limits>

#include "ui/budget/DialTrackDamage.hpp"
#include "ui/budget/MemoryDial.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

namespace corvane {

// Checks partial repainting from two sides: the spans computed for pairs of hand-made frames, and
// the pixels a live dial has on screen after a series of plans. Spans are half-open pixel ranges
// along the track. This printer sits outside the unnamed namespace so that the test library finds
// it by the span's type and shows ranges in failures.
void PrintTo(const DialTrackSpan& span, std::ostream* out) { *out << "[" << span.begin << ", " << span.end << ")"; }

namespace {

using budgettesting::GB;

constexpr int trackDamageWidth = 600;

// A runnable layout with round positions: five tiers, budget at 300, minimum at 40, thumb at 297.
DialTrackFrame trackDamageFrame() {
    // The plan supplies real tiers, colours and flags; the positions are then overwritten with
    // round numbers so that the expected spans can be worked out by hand. The segments meet end to
    // end and stop at the budget: 250 + 50 = 300.
    const BudgetPlan plan = budgettesting::layers61Plan(60 * GB, 120 * GB);
    TierBarLayout layout(plan, trackDamageWidth, true);
    layout.segments = {{0, 100}, {100, 50}, {150, 60}, {210, 40}, {250, 50}};
    layout.beyondBudgetX = 300;
    layout.beyondBudgetWidth = 300;
    layout.thresholdHatchWidth = 40;
    layout.minimumMarkX = 39;
    layout.budgetMarkX = 299;
    return {layout, 297};
}

// Expected spans take in the old and the new place, rounded outwards to whole pixels with a margin
// of one. A two-pixel mark at 299 gives 298 to 302; moved to 39.25, the minimum mark ends at
// 42.25, so its span runs to 43. The thumb's span goes from 2 before its offset to 8 after it: 297
// and 303 give 295 to 305 and 301 to 311, which merge.
TEST(BudgetTrackDamage, SpansCoverWhatMoved) {
    struct Case {
        const char* name;
        std::function<void(DialTrackFrame&)> change;
        std::vector<DialTrackSpan> spans;
    };
    const Case cases[] = {
        {"nothing moved", [](DialTrackFrame&) {}, {}},
        {"budget mark moved", [](DialTrackFrame& f) { f.layout.budgetMarkX = 199; }, {{198, 202}, {298, 302}}},
        {"minimum mark moved a fraction", [](DialTrackFrame& f) { f.layout.minimumMarkX = 39.25; }, {{38, 43}}},
        {"one tier edge moved",
         [](DialTrackFrame& f) {
             // The third tier now ends at 150 + 70 = 220, where the fourth begins, and the fourth
             // still ends at 250. Only the edge between them moves, from 210 to 220.
             f.layout.segments[2].width = 70;
             f.layout.segments[3].x = 220;
             f.layout.segments[3].width = 30;
         },
         {{209, 221}}},
        {"beyond-budget hatch starts earlier: its lines all shift",
         [](DialTrackFrame& f) {
             // The hatch still ends at 600, since 280.5 + 319.5 = 600, yet the span covers all of
             // it and not just the added strip.
             f.layout.beyondBudgetX = 280.5;
             f.layout.beyondBudgetWidth = 319.5;
         },
         {{279, 600}}},
        {"threshold hatch grew", [](DialTrackFrame& f) { f.layout.thresholdHatchWidth = 44; }, {{39, 45}}},
        {"thumb moved, old and new places merge", [](DialTrackFrame& f) { f.thumbOffset = 303; }, {{295, 311}}},
        {"thumb moved far", [](DialTrackFrame& f) { f.thumbOffset = 10; }, {{8, 18}, {295, 305}}},
        {"marks at the ends are clamped to the track",
         [](DialTrackFrame& f) {
             // Unclamped, the new marks would give -2 to 2 and 597 to 601; the parts outside the
             // track are cut off.
             f.layout.minimumMarkX = -1;
             f.layout.budgetMarkX = 598;
         },
         {{0, 2}, {38, 42}, {298, 302}, {597, 600}}},
        {"runnability flipped repaints all", [](DialTrackFrame& f) { f.layout.runnable = false; }, {{0, 600}}},
        {"a tier's colour changed repaints all",
         [](DialTrackFrame& f) { f.layout.tiers[1].color = CVColor::danger; },
         {{0, 600}}},
        {"threshold opacity changed repaints all",
         [](DialTrackFrame& f) { f.layout.thresholdHatchOpacity = 1; },
         {{0, 600}}},
        {"bar width changed repaints all", [](DialTrackFrame& f) { f.layout.width = 590; }, {{0, 600}}},
        {"a position that is not a number repaints all",
         [](DialTrackFrame& f) { f.layout.budgetMarkX = std::numeric_limits<double>::quiet_NaN(); },
         {{0, 600}}},
    };
    for (const auto& c : cases) {
        // Each case starts from a new frame, so changes don't build up from one case to the next.
        const DialTrackFrame before = trackDamageFrame();
        DialTrackFrame after = before;
        c.change(after);
        EXPECT_EQ(dialTrackDamage(before, after, trackDamageWidth), c.spans) << c.name;
        // The way back repaints the same pixels.
        EXPECT_EQ(dialTrackDamage(after, before, trackDamageWidth), c.spans) << c.name << ", reversed";
    }
}

TEST(BudgetTrackDamage, NoSpansOnATrackWithoutWidth) {
    const DialTrackFrame before = trackDamageFrame();
    DialTrackFrame after = before;
    // The thumb does move, so the empty result comes from the zero width and not from equal
    // frames.
    after.thumbOffset = 10;
    EXPECT_TRUE(dialTrackDamage(before, after, 0).empty());
}

// The window's backing store where the track sits.
QImage trackDamageOnScreen(MemoryDial& dial) {
    // The raster backing store paints into an image that keeps what was painted between frames.
    const auto* store = dynamic_cast<QImage*>(dial.backingStore()->paintDevice());
    // If the backing store doesn't paint into an image, the null image returned here fails the
    // caller's size assertion.
    if (store == nullptr) return {};
    const QImage window = *store;
    // The dial is the window itself, so mapping the track to it gives a place in the window's
    // image. Widget units equal image pixels only at a device pixel ratio of 1.
    const QRect at(dial.track()->mapTo(&dial, QPoint(0, 0)), dial.track()->size());
    return window.copy(at).convertToFormat(QImage::Format_ARGB32);
}

TEST(BudgetTrackDamage, PartialRepaintsLeaveTheTrackAsAFreshPaint) {
    struct Case {
        const char* name;
        std::vector<BudgetPlan> plans;
    };
    const std::uint64_t ceiling = 256 * GB;
    std::vector<BudgetPlan> drag;
    // Thirteen budgets in steps of 17 GB, from 20 GB to 20 + 17 * 12 = 224 GB, all under the
    // ceiling. The odd bytes added keep them off whole gigabytes.
    for (int i = 0; i <= 12; ++i)
        drag.push_back(budgettesting::layers61Plan((20 + 17 * i) * GB + 123'456'789, ceiling));
    std::vector<BudgetPlan> back(drag.rbegin(), drag.rend());
    const Case cases[] = {
        {"dragging up", drag},
        {"dragging down", back},
        {"into refusal and out",
         {budgettesting::layers61Plan(30 * GB, ceiling), budgettesting::layers61Plan(1 * GB, ceiling),
          budgettesting::layers61Plan(2 * GB, ceiling), budgettesting::layers61Plan(90 * GB, ceiling)}},
        {"across strategies",
         {budgettesting::boundedPlan(3 * GB), budgettesting::boundedPlan(7 * GB),
          budgettesting::layers61Plan(70 * GB, ceiling)}},
    };
    for (const auto& c : cases) {
        MemoryDial dial(budgettesting::layers61Plan(60 * GB, ceiling), [](std::uint64_t) {});
        dial.resize(trackDamageWidth + 3, dial.sizeHint().height());
        dial.show();
        QApplication::processEvents();
        for (const auto& plan : c.plans) {
            dial.setPlan(plan);
            // Events are processed after each plan so that each change is painted by itself.
            // Otherwise Qt could merge the updates into one paint, and the steps between would go
            // untested.
            QApplication::processEvents();
        }
        const QImage shown = trackDamageOnScreen(dial);
        // The grab renders the whole track into a new image, so nothing left over from earlier
        // partial repaints can show in it.
        const QImage fresh = dial.track()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(shown.size(), fresh.size()) << c.name;
        // Differing pixels are counted and checked once, so a bad repaint gives one failure per
        // case instead of one per pixel.
        int differing = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                if (shown.pixel(x, y) != fresh.pixel(x, y)) ++differing;
        EXPECT_EQ(differing, 0) << c.name;
    }
}

}  // namespace
}  // namespace corvane
