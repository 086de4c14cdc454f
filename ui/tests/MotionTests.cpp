/*
 * Exercises the easing curves, the switch's sliding knob, the refusal card's arrival and
 * departure, and the effect that shifts and fades a widget, using real Qt widgets and animations.
 * The switch and card tests first install fixed accessibility settings, then build their widgets,
 * trigger a change and read the animation right away, while it should still be running. Where
 * motion is allowed, motionSettle then runs the event loop until the animation is over and the
 * resting state is checked. With reduced motion nothing is waited for, so the final state has to
 * be there when the call returns.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QSignalBlocker>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <memory>

#include "ui/cards/RefusalCard.hpp"
#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVAnimation.hpp"
#include "ui/kit/CVSwitchToggle.hpp"

namespace corvane {
namespace {

// Long enough for any of the animations here to have ended.
constexpr int motionSettleMilliseconds = 450;

// Runs the event loop until `ended` holds, for at most motionSettleMilliseconds: what a test checks
// after the wait must hold by then, and it is checked as soon as the animation is over.
template <typename Ended>
void motionSettle(const Ended& ended) {
    (void)QTest::qWaitFor(ended, motionSettleMilliseconds);
}

// Only reduced motion varies in these tests; the other flag stays false.
std::shared_ptr<const AccessibilitySettings> motionSettings(bool reduceMotion) {
    return std::make_shared<FixedAccessibilitySettings>(false, reduceMotion);
}

// One point on a curve. The name becomes the test's suffix, so it must be unique and hold only
// letters, digits or underscores.
struct MotionCurveCase {
    const char* name;
    QEasingCurve curve;
    double progress;
    double expected;  // the cubic Bézier's y at the x given as progress, solved independently
};

class MotionCurves : public ::testing::TestWithParam<MotionCurveCase> {};

TEST_P(MotionCurves, FollowThePlatformsCubicBeziers) {
    // The expected values are rounded to five decimals and the curve is evaluated numerically, so
    // the two are compared within 0.001.
    EXPECT_NEAR(GetParam().curve.valueForProgress(GetParam().progress), GetParam().expected, 1e-3);
}

// The inner points tell the curves apart: halfway through its time ease-out has already covered
// 0.68464 of the way, while ease-in-out is at exactly 0.5 and only at 0.12916 after a quarter.
INSTANTIATE_TEST_SUITE_P(Cases, MotionCurves,
                         ::testing::Values(MotionCurveCase{"EaseOutStart", CVAnimation::easeOut(), 0, 0},
                                           MotionCurveCase{"EaseOutHalfway", CVAnimation::easeOut(), 0.5, 0.68464},
                                           MotionCurveCase{"EaseOutEnd", CVAnimation::easeOut(), 1, 1},
                                           MotionCurveCase{"EaseInOutQuarter", CVAnimation::easeInOut(), 0.25, 0.12916},
                                           MotionCurveCase{"EaseInOutHalfway", CVAnimation::easeInOut(), 0.5, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A switch in a window that is really on show, because a switch that was never shown puts its knob
// in place without a slide. The window is declared first: the toggle's initializer takes its
// address, and as the parent it deletes the toggle.
struct ShownSwitch {
    QWidget window;
    CVSwitchToggle* toggle = new CVSwitchToggle("Thinking", "thinking", &window);
    ShownSwitch() {
        toggle->resize(300, 30);
        window.resize(300, 30);
        window.show();
        // Delivers the pending show and resize events, so the click that follows meets a laid-out
        // switch.
        QApplication::processEvents();
    }
    // The knob rests 2 inside the track's right edge. With a track ending at 300 and a knob 18
    // wide, its left edge would be 300 - 2 - 18 = 280.
    qreal trailingKnobLeft() const { return toggle->trackRect().right() - 2 - toggle->knobRect().width(); }
};

TEST(SwitchToggleMotion, KnobSlidesWithAQuickEaseOutAndEndsAtTheTrailingEnd) {
    // Declared before the switch, so the settings outlive it: locals are destroyed in reverse
    // order.
    const ScopedAccessibilitySettings settings(motionSettings(false));
    ShownSwitch shown;
    QTest::mouseClick(shown.toggle, Qt::LeftButton, {}, QPoint(5, 15));
    ASSERT_TRUE(shown.toggle->isChecked());
    // This pointer is used again after the second click, so the toggle has to reuse one animation
    // object instead of making a new one for each slide.
    const QVariantAnimation* slide = shown.toggle->knobAnimation();
    EXPECT_EQ(slide->state(), QAbstractAnimation::Running);
    EXPECT_EQ(slide->duration(), 150);
    EXPECT_EQ(slide->easingCurve(), CVAnimation::easeOut());
    EXPECT_EQ(slide->endValue().toReal(), 1.0);
    // A slide of 150 ms leaves 300 ms to spare before the wait gives up.
    motionSettle([&] { return slide->state() == QAbstractAnimation::Stopped; });
    EXPECT_EQ(slide->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(shown.toggle->knobPosition(), 1.0);
    EXPECT_DOUBLE_EQ(shown.toggle->knobRect().left(), shown.trailingKnobLeft());
    QTest::mouseClick(shown.toggle, Qt::LeftButton, {}, QPoint(5, 15));
    // The same animation now aims at 0, the leading end, where the knob rests 2 inside the track's
    // left edge.
    EXPECT_EQ(slide->endValue().toReal(), 0.0);
    motionSettle([&] { return slide->state() == QAbstractAnimation::Stopped; });
    EXPECT_EQ(shown.toggle->knobPosition(), 0.0);
    EXPECT_DOUBLE_EQ(shown.toggle->knobRect().left(), shown.toggle->trackRect().left() + 2);
}

TEST(SwitchToggleMotion, ReducedMotionMovesTheKnobAtOnce) {
    const ScopedAccessibilitySettings settings(motionSettings(true));
    ShownSwitch shown;
    QTest::mouseClick(shown.toggle, Qt::LeftButton, {}, QPoint(5, 15));
    // Checked with no wait in between: the knob must have arrived by the time the click has been
    // handled.
    EXPECT_NE(shown.toggle->knobAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(shown.toggle->knobPosition(), 1.0);
    EXPECT_DOUBLE_EQ(shown.toggle->knobRect().left(), shown.trailingKnobLeft());
}

TEST(SwitchToggleMotion, ARefreshUnderASignalBlockerStillMovesTheKnob) {
    const ScopedAccessibilitySettings settings(motionSettings(false));
    ShownSwitch shown;
    {
        // Silences the toggle's own signals, so a knob that moved only in answer to them would
        // stay behind. The animation is a separate object and is not blocked.
        const QSignalBlocker blocker(shown.toggle);
        shown.toggle->setChecked(true);
    }
    EXPECT_EQ(CVAccessibility::value(shown.toggle), "on");
    EXPECT_EQ(shown.toggle->knobAnimation()->state(), QAbstractAnimation::Running);
    motionSettle([&] { return shown.toggle->knobAnimation()->state() == QAbstractAnimation::Stopped; });
    EXPECT_DOUBLE_EQ(shown.toggle->knobRect().left(), shown.trailingKnobLeft());
}

TEST(SwitchToggleMotion, AValueSetBeforeShowingIsDrawnInPlace) {
    const ScopedAccessibilitySettings settings(motionSettings(false));
    // Motion is allowed here, but the switch has never been shown, so there is nothing to slide
    // from and the knob must stand at 1.0 at once.
    CVSwitchToggle toggle("Thinking", "thinking");
    toggle.setChecked(true);
    EXPECT_NE(toggle.knobAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(toggle.knobPosition(), 1.0);
}

// A visible window with a layout for cards. The cards are children of the window, which deletes
// those that have not deleted themselves.
struct RefusalCardHost {
    QWidget window;
    QVBoxLayout* layout = new QVBoxLayout(&window);
    RefusalCardHost() {
        window.resize(480, 400);
        window.show();
        QApplication::processEvents();
    }
    RefusalCard* addCard(bool reduceMotion) {
        auto* card = new RefusalCard(
            "Kimi K3", BudgetPlan::Refusal{60000000000, 58000000000, BudgetPlan::Refusal::Reason::belowRequiredMinimum},
            96000000000, [](std::uint64_t) {}, reduceMotion, &window);
        // A layout in a visible window shows the widgets added to it unless they were hidden
        // explicitly. Without this the card could appear before present() is called.
        card->hide();
        layout->addWidget(card);
        return card;
    }
};

// Delivers the deletions that deleteLater() has posted, for all objects, since the receiver is
// null. Processing events by hand does not reliably deliver them.
void deletePostedCards() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TEST(RefusalCardMotion, AppearsMovingInFromTheTopWhileFadingIn) {
    const ScopedAccessibilitySettings settings(motionSettings(false));
    RefusalCardHost host;
    RefusalCard* card = host.addCard(false);
    card->present();
    EXPECT_TRUE(card->isVisible());
    ASSERT_NE(card->transition(), nullptr);
    EXPECT_EQ(card->transition()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(card->transition()->duration(), 200);
    EXPECT_EQ(card->transition()->easingCurve(), CVAnimation::easeInOut());
    EXPECT_EQ(card->transition()->endValue().toReal(), 1.0);
    // Read right after present(), so the card must start below full presence and not jump to its
    // end.
    EXPECT_LT(card->presence(), 1.0);
    motionSettle([&] { return card->transition()->state() == QAbstractAnimation::Stopped; });
    EXPECT_EQ(card->transition()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(card->presence(), 1.0);
    EXPECT_TRUE(card->isVisible());
}

TEST(RefusalCardMotion, LeavesMovingOutToTheTopThenIsGone) {
    const ScopedAccessibilitySettings settings(motionSettings(false));
    RefusalCardHost host;
    // Becomes null when the card is destroyed, which is how the test sees that it is gone.
    QPointer<RefusalCard> card = host.addCard(false);
    card->present();
    // A missing transition counts as not yet finished, so the wait goes on instead of following a
    // null pointer.
    motionSettle([&] { return card->transition() && card->transition()->state() == QAbstractAnimation::Stopped; });
    card->dismiss();
    ASSERT_NE(card->transition(), nullptr);
    EXPECT_EQ(card->transition()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(card->transition()->endValue().toReal(), 0.0);
    EXPECT_TRUE(card->isVisible());
    // Each poll first delivers posted deletions, so the wait ends soon after the card has asked to
    // be deleted.
    motionSettle([&] {
        deletePostedCards();
        return card.isNull();
    });
    deletePostedCards();
    EXPECT_TRUE(card.isNull());
}

// The two places that can ask for reduced motion: the card's own argument and the shared settings.
// Each case turns on just one, which proves that either is enough.
struct ReducedCardMotionCase {
    const char* name;
    bool cardField;
    bool sharedSetting;
};

class RefusalCardReducedMotion : public ::testing::TestWithParam<ReducedCardMotionCase> {};

TEST_P(RefusalCardReducedMotion, AppearsAndLeavesAtOnceWithoutMovingOrFading) {
    const ScopedAccessibilitySettings settings(motionSettings(GetParam().sharedSetting));
    RefusalCardHost host;
    QPointer<RefusalCard> card = host.addCard(GetParam().cardField);
    card->present();
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->presence(), 1.0);
    EXPECT_EQ(card->graphicsEffect(), nullptr);
    // Both outcomes are accepted: no transition was ever made, or one exists but is not running.
    EXPECT_TRUE(card->transition() == nullptr || card->transition()->state() != QAbstractAnimation::Running);
    card->dismiss();
    // Hiding must happen inside dismiss(), while the deletion may be deferred and is delivered on
    // the next line.
    EXPECT_TRUE(card->isHidden());
    deletePostedCards();
    EXPECT_TRUE(card.isNull());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalCardReducedMotion,
                         ::testing::Values(ReducedCardMotionCase{"GivenToTheCard", true, false},
                                           ReducedCardMotionCase{"AskedByTheSharedSettings", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefusalCardMotion, ACardWithoutRefusalNeverAppears) {
    const ScopedAccessibilitySettings settings(motionSettings(false));
    RefusalCardHost host;
    // Built by hand because addCard() always supplies a refusal. With none, present() must neither
    // show the card nor create a transition.
    auto* card = new RefusalCard("Kimi K3", std::nullopt, 96000000000, nullptr, false, &host.window);
    host.layout->addWidget(card);
    card->present();
    EXPECT_TRUE(card->isHidden());
    EXPECT_EQ(card->transition(), nullptr);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The block fills rows 100 to 139 in black on white, so a grey value tells both where it is drawn
// and how opaque it is. Half of black over white gives about 128.
TEST(TopMoveFadeEffect, HalfPresentIsDrawnHalfAHeightHigherAtHalfOpacity) {
    QWidget window;
    window.resize(100, 200);
    window.setAutoFillBackground(true);
    QPalette white = window.palette();
    white.setColor(QPalette::Window, Qt::white);
    window.setPalette(white);
    auto* block = new QWidget(&window);
    block->setGeometry(0, 100, 100, 40);
    block->setAutoFillBackground(true);
    QPalette black = block->palette();
    black.setColor(QPalette::Window, Qt::black);
    block->setPalette(black);
    auto* effect = new CVTopMoveFadeEffect(block);
    block->setGraphicsEffect(effect);
    effect->setPresence(0.5);
    window.show();
    QApplication::processEvents();
    const QImage image = window.grab().toImage();
    // Moved up by 20 of its 40 pixels: rows 80..119 hold the half-transparent block.
    EXPECT_NEAR(qGray(image.pixel(50, 85)), 128, 3);
    EXPECT_NEAR(qGray(image.pixel(50, 115)), 128, 3);
    EXPECT_EQ(qGray(image.pixel(50, 75)), 255);
    // Row 130 belongs to the block's own place, but the shifted drawing ends at row 119, so white
    // must show there.
    EXPECT_EQ(qGray(image.pixel(50, 130)), 255);
    effect->setPresence(0);
    EXPECT_EQ(qGray(window.grab().toImage().pixel(50, 110)), 255);
    // At full presence the block is back in its place and opaque, so row 110 is black; at 0 the
    // same row was white.
    effect->setPresence(1);
    EXPECT_EQ(qGray(window.grab().toImage().pixel(50, 110)), 0);
}

}  // namespace
}  // namespace corvane
