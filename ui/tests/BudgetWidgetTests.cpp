// The budget widgets offscreen with recording hosts: pressing, dragging and stepping the dial, the
// read-only dial, the accessible slider, and the memory dial view's blocks, presets, refusal card,
// read-ahead writes and animation.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/budget/BudgetPresetsSection.hpp"
#include "ui/budget/DialMath.hpp"
#include "ui/budget/MemoryDial.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/budget/PlanFiguresPanel.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/design/AccessibilitySettings.hpp"
#include "ui/design/CVText.hpp"
#include "ui/kit/HelpTip.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

namespace corvane {
namespace {

using budgettesting::GB;

// Delivers one mouse event straight to the target, so its handlers have finished when the call
// returns and a test can read their record on the next line. Nothing clips x to the widget, which
// lets a drag leave it on either side.
void budgetWidgetPointer(QWidget* target, QEvent::Type type, double x) {
    const QPointF local(x, 10);
    // The last button argument is the state after the event: a press or move reports the left
    // button as held, a release reports none.
    QMouseEvent event(type, local, target->mapToGlobal(local), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Returns whether a handler took the key, which separates a key the dial handles from one it
// leaves to its parents.
bool budgetWidgetKey(QWidget* target, Qt::Key key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    // A new QKeyEvent starts out accepted. Clearing the flag makes a true result mean that a
    // handler accepted it explicitly.
    event.setAccepted(false);
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}

// Shows one dial and records what it proposes. Proposals are not turned into a new plan, so the
// dial keeps the plan it was built with.
struct BudgetDialHarness {
    // Read-only is expressed by an empty callback, not by a separate flag.
    explicit BudgetDialHarness(const BudgetPlan& plan, bool editable = true)
        : dial(plan, editable ? MemoryDial::OnChange([this](std::uint64_t b) { proposals.push_back(b); }) : nullptr) {
        // A width of 600 turns pointer positions into plain fractions of the range, and the event
        // pass lets the layout settle before a test uses the track.
        dial.resize(600, dial.sizeHint().height());
        dial.show();
        QApplication::processEvents();
    }
    // Declared ahead of the dial so that it is built first and destroyed last: the dial's callback
    // writes into it.
    std::vector<std::uint64_t> proposals;
    MemoryDial dial;
};

// A position maps linearly onto 0 to the ceiling: 150 of 600 is a quarter of 64 GB, hence 16 GB,
// and 300 is half, hence 32 GB.
TEST(BudgetDialWidget, PressAndDragProposeAtTheirPositions) {
    const std::uint64_t ceiling = 64'000'000'000;
    BudgetDialHarness harness(budgettesting::layers61Plan(32 * GB, ceiling));
    QWidget* track = harness.dial.track();
    // The expected amounts hold only if the track fills the whole width, so a margin stops the
    // test here.
    ASSERT_EQ(track->width(), 600);
    budgetWidgetPointer(track, QEvent::MouseButtonPress, 150);
    budgetWidgetPointer(track, QEvent::MouseMove, 300);
    // Positions outside the track clamp to its ends: -20 gives 0 and 900 gives the ceiling.
    budgetWidgetPointer(track, QEvent::MouseMove, -20);
    budgetWidgetPointer(track, QEvent::MouseMove, 900);
    // The release adds no proposal; the four come from one press and three moves.
    budgetWidgetPointer(track, QEvent::MouseButtonRelease, 900);
    EXPECT_EQ(harness.proposals, (std::vector<std::uint64_t>{16'000'000'000, 32'000'000'000, 0, ceiling}));
}

// One step is 320,000,000 bytes, a two-hundredth of the 64 GB ceiling. Results stay between 0 and
// the ceiling: a step left from 100 GB lands on the ceiling, because 100 GB less one step would
// still be above it.
TEST(BudgetDialWidget, ArrowsStepAndHandleTheKey) {
    const std::uint64_t ceiling = 64'000'000'000;
    struct Case {
        const char* name;
        std::uint64_t budget;
        Qt::Key key;
        std::uint64_t proposed;
    };
    const Case cases[] = {
        {"right steps up", 10 * GB, Qt::Key_Right, 10 * GB + 320'000'000},
        {"left steps down", 10 * GB, Qt::Key_Left, 10 * GB - 320'000'000},
        {"left at 0 still proposes 0", 0, Qt::Key_Left, 0},
        {"right at the ceiling still proposes it", ceiling, Qt::Key_Right, ceiling},
        {"left past the ceiling proposes it", 100 * GB, Qt::Key_Left, ceiling},
    };
    for (const auto& c : cases) {
        BudgetDialHarness harness(budgettesting::layers61Plan(c.budget, ceiling));
        // The key counts as handled even at an end of the range, where the unchanged value is
        // proposed again.
        EXPECT_TRUE(budgetWidgetKey(&harness.dial, c.key)) << c.name;
        EXPECT_EQ(harness.proposals, std::vector<std::uint64_t>{c.proposed}) << c.name;
    }
    BudgetDialHarness other(budgettesting::layers61Plan(10 * GB, ceiling));
    // Up stays unaccepted, so Qt can offer it to a parent widget.
    EXPECT_FALSE(budgetWidgetKey(&other.dial, Qt::Key_Up));
    EXPECT_TRUE(other.proposals.empty());
}

TEST(BudgetDialWidget, ReadOnlyDialIgnoresEverything) {
    BudgetDialHarness harness(budgettesting::layers61Plan(32 * GB, 64 * GB), false);
    EXPECT_EQ(harness.dial.focusPolicy(), Qt::NoFocus);
    budgetWidgetPointer(harness.dial.track(), QEvent::MouseButtonPress, 150);
    EXPECT_FALSE(budgetWidgetKey(&harness.dial, Qt::Key_Right));
    EXPECT_FALSE(budgetWidgetKey(&harness.dial, Qt::Key_Left));
    // These calls skip focus and key handling, so the dial has to refuse them itself and not
    // merely ignore input events.
    harness.dial.setSliderValue(5);
    harness.dial.stepBy(true);
    EXPECT_TRUE(harness.proposals.empty());
    // What assistive technology sees follows editability: here it is static text, with the amount
    // in its name because there is no value interface to read it from.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&harness.dial);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "memory budget 32.0 GB, stated at start");
    EXPECT_EQ(accessible->valueInterface(), nullptr);
}

// Drives the dial only through Qt's accessibility interface and expects its writes to reach the
// same callback as the pointer and the keys.
TEST(BudgetDialWidget, AccessibleSliderCallsOnChange) {
    BudgetDialHarness harness(budgettesting::layers61Plan(32 * GB, 0));
    EXPECT_EQ(harness.dial.focusPolicy(), Qt::StrongFocus);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&harness.dial);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "memory budget");
    QAccessibleValueInterface* value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    // A ceiling of 0 gives the slider the range 0 ... 1.
    EXPECT_EQ(value->maximumValue().toDouble(), 1.0);
    EXPECT_EQ(value->minimumValue().toDouble(), 0.0);
    // Three writes and one action give four proposals: -3.0 clamps to 0, 0.9 loses its fraction
    // and gives 0 rather than rounding to 1, 1.0 gives 1, and the decrease action gives 0.
    value->setCurrentValue(-3.0);
    value->setCurrentValue(0.9);
    value->setCurrentValue(1.0);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(harness.proposals, (std::vector<std::uint64_t>{0, 0, 1, 0}));
}

// A host of the dial view: plans every budget and read-ahead depth it is handed, as the chat
// settings panel and the default budget page do.
struct BudgetViewHost {
    BudgetViewHost(BudgetPlan start, MemoryDialRole role, MemoryDialPresentation presentation, bool readOnly,
                   bool withReadAhead, std::optional<std::int64_t> depth = std::nullopt)
        : plan(std::move(start)), depth(depth) {
        std::optional<ReadAheadDepthBinding> binding;
        if (withReadAhead) {
            // The constructor parameter has the same name as the member, so this-> is needed for
            // the getter to read the member as it stands at call time.
            binding = ReadAheadDepthBinding{[this] { return this->depth; },
                                            [this](std::optional<std::int64_t> value) {
                                                writes.push_back(value);
                                                // The depth is stored before setPlan, because the
                                                // refreshed view reads it back through the getter.
                                                this->depth = value;
                                                view->setPlan(plan);
                                            }};
        }
        // Both callbacks reach the view through the pointer assigned here, which is still null
        // while the view's constructor runs. They may therefore run only after construction.
        view = std::make_unique<MemoryDialView>(plan, budgettesting::entryFor(plan, "Sixty-one"), role, presentation,
                                                readOnly, binding, [this](std::uint64_t budget) {
                                                    budgets.push_back(budget);
                                                    // The host replans first and then hands the result
                                                    // back, so the view shows the plan the host holds
                                                    // and not just its own proposal.
                                                    plan = plan.withBudget(budget);
                                                    view->setPlan(plan);
                                                });
        view->resize(600, 900);
        view->show();
        QApplication::processEvents();
    }

    // The view's blocks from top to bottom, by what they are.
    std::vector<std::string> blocks() const {
        std::vector<std::string> out;
        // The cast relies on the view having a vertical layout at its top level, which makes item
        // order the order on screen.
        auto* layout = static_cast<QVBoxLayout*>(view->layout());
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* widget = layout->itemAt(i)->widget();
            // An item that holds no widget, such as a nested layout, counts as the title.
            if (widget == nullptr) {
                out.push_back("title");
            } else if (widget->isHidden()) {
                // Hidden widgets are passed over before they are identified, so a block that
                // exists but is not shown, such as the lock line of an editable view, stays out of
                // the list.
                continue;
            } else if (widget == view->ceilingCard()) {
                out.push_back("ceiling");
            } else if (widget == static_cast<QWidget*>(view->presets())) {
                out.push_back("presets");
            } else if (widget == static_cast<QWidget*>(view->dial())) {
                out.push_back("dial");
            } else if (widget == static_cast<QWidget*>(view->figures())) {
                out.push_back("figures");
            } else if (widget == static_cast<QWidget*>(view->refusalCard())) {
                // refusalCard() is null when nothing is refused. The widget compared with it is
                // not null at this point, so a missing card cannot match.
                out.push_back("refusal");
            } else if (widget == static_cast<QWidget*>(view->readAhead())) {
                out.push_back("read-ahead");
            } else if (widget == static_cast<QWidget*>(view->lockLine())) {
                out.push_back("lock");
            }
        }
        return out;
    }

    BudgetPlan plan;
    // An absent value stands for Auto and 0 for off, so the two must stay distinguishable.
    std::optional<std::int64_t> depth;
    std::vector<std::uint64_t> budgets;
    std::vector<std::optional<std::int64_t>> writes;
    // Declared last so that it is destroyed first, while the plan and the records its callbacks
    // use still exist.
    std::unique_ptr<MemoryDialView> view;
};

TEST(BudgetDialView, BlocksPerRoleAndPresentation) {
    const std::uint64_t minimum = budgettesting::layers61Profile().planMinimumBytes();
    using Blocks = std::vector<std::string>;
    struct Case {
        const char* name;
        BudgetPlan plan;
        MemoryDialRole role;
        MemoryDialPresentation presentation;
        bool readOnly;
        bool readAhead;
        Blocks blocks;
        int spacing;
        const char* title;
    };
    // The two rows around the minimum fix the boundary: a ceiling equal to it raises nothing, and
    // one byte less brings both the ceiling card and the refusal. The 5 GB row has the refusal
    // alone, since there only the budget falls short. Compact spacing is 8, detailed 24.
    const Case cases[] = {
        {"chat settings", budgettesting::layers61Plan(60 * GB), MemoryDialRole::conversation,
         MemoryDialPresentation::compact, false, true, Blocks{"title", "presets", "dial", "figures", "read-ahead"}, 8,
         "This chat's memory budget"},
        {"model page without read-ahead", budgettesting::layers61Plan(60 * GB, 256 * GB, 2),
         MemoryDialRole::defaultForNewChats, MemoryDialPresentation::detailed, false, false,
         Blocks{"title", "presets", "dial", "figures"}, 24, "Default budget for new chats"},
        {"ceiling equal to the minimum", budgettesting::layers61Plan(minimum, minimum),
         MemoryDialRole::defaultForNewChats, MemoryDialPresentation::detailed, false, false,
         Blocks{"title", "presets", "dial", "figures"}, 24, "Default budget for new chats"},
        {"ceiling one byte under the minimum", budgettesting::layers61Plan(minimum - 1, minimum - 1),
         MemoryDialRole::defaultForNewChats, MemoryDialPresentation::detailed, false, false,
         Blocks{"title", "ceiling", "presets", "dial", "figures", "refusal"}, 24, "Default budget for new chats"},
        {"running turn", budgettesting::layers61Plan(5 * GB), MemoryDialRole::conversation,
         MemoryDialPresentation::compact, true, true,
         Blocks{"title", "presets", "dial", "figures", "refusal", "read-ahead", "lock"}, 8,
         "This chat's memory budget"},
    };
    for (const auto& c : cases) {
        BudgetViewHost host(c.plan, c.role, c.presentation, c.readOnly, c.readAhead);
        EXPECT_EQ(host.blocks(), c.blocks) << c.name;
        EXPECT_EQ(host.view->layout()->spacing(), c.spacing) << c.name;
        EXPECT_EQ(host.view->title()->text().toStdString(), c.title) << c.name;
        EXPECT_EQ(host.view->helpTip()->accessibleName().toStdString(), std::string("About ") + c.title) << c.name;
    }
}

// Starts from a refused 5 GB plan so that a raise button exists to be locked. Unlocking must then
// restore the controls without a new plan being set.
TEST(BudgetDialView, ReadOnlyLocksEveryControlAndTheRaise) {
    BudgetViewHost host(budgettesting::layers61Plan(5 * GB), MemoryDialRole::conversation,
                        MemoryDialPresentation::compact, true, true, 2);
    EXPECT_FALSE(host.view->dial()->isEditable());
    for (auto* button : host.view->presets()->buttons()) EXPECT_FALSE(button->isEnabled());
    ASSERT_NE(host.view->refusalCard(), nullptr);
    ASSERT_NE(host.view->refusalCard()->raiseButton(), nullptr);
    // The chat host drops changes while a turn runs: the raise would be a dead button.
    EXPECT_FALSE(host.view->refusalCard()->raiseButton()->isEnabled());
    EXPECT_FALSE(host.view->readAhead()->card()->isEnabled());

    host.view->setReadOnly(false);
    EXPECT_TRUE(host.view->dial()->isEditable());
    EXPECT_TRUE(host.view->refusalCard()->raiseButton()->isEnabled());
    EXPECT_TRUE(host.view->readAhead()->card()->isEnabled());
    EXPECT_TRUE(host.view->lockLine()->isHidden());
    // The click runs the full loop: the card proposes the plan minimum, the host records it and
    // replans, and the view drops the card, so refusalCard() is null afterwards.
    QTest::mouseClick(host.view->refusalCard()->raiseButton(), Qt::LeftButton);
    const std::uint64_t minimum = budgettesting::layers61Profile().planMinimumBytes();
    EXPECT_EQ(host.budgets, std::vector<std::uint64_t>{minimum});
    EXPECT_EQ(host.view->refusalCard(), nullptr);
}

TEST(BudgetDialView, PresetsCommitWithTheSpringUnlessMotionIsReduced) {
    for (const bool reduce : {false, true}) {
        // Declared before the host, so the view is built, clicked and destroyed while these
        // settings are in force.
        ScopedAccessibilitySettings settings(std::make_shared<FixedAccessibilitySettings>(false, reduce));
        BudgetViewHost host(budgettesting::layers61Plan(60 * GB), MemoryDialRole::conversation,
                            MemoryDialPresentation::compact, false, true);
        auto* balanced = host.view->presets()->buttons()[1];
        ASSERT_TRUE(balanced->isEnabled());
        // Copied before the click, because the commit updates the button's item in place.
        const std::uint64_t target = balanced->item().budgetBytes;
        // A preset equal to the current budget would leave nothing to animate, and the check on
        // the spring would prove nothing.
        ASSERT_NE(target, 60 * GB);
        QTest::mouseClick(balanced, Qt::LeftButton);
        EXPECT_EQ(host.budgets, std::vector<std::uint64_t>{target}) << reduce;
        EXPECT_EQ(host.view->plan().budgetBytes, target) << reduce;
        EXPECT_TRUE(balanced->item().selected) << reduce;
        // Both passes commit the same budget; only the dial's way there differs. The state is read
        // right after the click, before a running spring can finish.
        EXPECT_EQ(host.view->dial()->animation()->state() == QAbstractAnimation::Running, !reduce) << reduce;
    }
}

TEST(BudgetDialView, DragsUpdateInPlaceWithoutAnimation) {
    BudgetViewHost host(budgettesting::layers61Plan(60 * GB, 256 * GB), MemoryDialRole::defaultForNewChats,
                        MemoryDialPresentation::detailed, false, true);
    QWidget* track = host.view->dial()->track();
    // Counted before the drag so that the last check can show that 21 plan changes leave the
    // number of widgets as it was.
    const int widgetsBefore = static_cast<int>(host.view->findChildren<QWidget*>().size());
    budgetWidgetPointer(track, QEvent::MouseButtonPress, track->width() * 0.40);
    // The moves run from 0.401 to 0.420 of the width. On a track about 600 wide that is 0.6 of a
    // pixel each, and each one still has to produce a proposal.
    for (int i = 1; i <= 20; ++i) budgetWidgetPointer(track, QEvent::MouseMove, track->width() * (0.40 + i * 0.001));
    budgetWidgetPointer(track, QEvent::MouseButtonRelease, track->width() * 0.42);
    QApplication::processEvents();
    // One press and twenty moves make 21.
    EXPECT_EQ(host.budgets.size(), 21u);
    EXPECT_EQ(host.view->plan().budgetBytes, host.budgets.back());
    EXPECT_NE(host.view->dial()->animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(static_cast<int>(host.view->findChildren<QWidget*>().size()), widgetsBefore);
}

TEST(BudgetDialView, ReadAheadWritesOnClicksOnly) {
    BudgetViewHost host(budgettesting::layers61Plan(60 * GB), MemoryDialRole::conversation,
                        MemoryDialPresentation::compact, false, true, 1);
    ReadAheadSection* section = host.view->readAhead();
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(section->autoButton()->isChecked());
    EXPECT_EQ(section->helpTip()->toolTip().toStdString(),
              "Prepares exactly one layer while the current layer is processed.");
    // Refreshes and new plans read the binding without writing it.
    host.view->setPlan(host.plan.withBudget(70 * GB));
    host.view->refreshReadAhead();
    EXPECT_TRUE(host.writes.empty());

    // Choosing Auto with a stored depth of 1 writes an absent value, not 1.
    QTest::mouseClick(section->autoButton(), Qt::LeftButton);
    // Off is stored as 0, a present value, unlike the absent one that Auto has just written.
    QTest::mouseClick(section->offButton(), Qt::LeftButton);
    EXPECT_EQ(host.writes, (std::vector<std::optional<std::int64_t>>{std::nullopt, 0}));
    EXPECT_TRUE(section->offButton()->isChecked());
    EXPECT_TRUE(host.budgets.empty());
}

TEST(BudgetDialView, UnavailableDepthOffersTheCard) {
    BudgetViewHost host(budgettesting::boundedPlan(10 * GB, 10 * GB, 2), MemoryDialRole::conversation,
                        MemoryDialPresentation::compact, false, true, 2);
    ReadAheadSection* section = host.view->readAhead();
    EXPECT_TRUE(section->picker()->isHidden());
    EXPECT_FALSE(section->card()->isHidden());
    QTest::mouseClick(section->turnOffButton(), Qt::LeftButton);
    // Turning off writes 0; the host stores it and sets the plan again, and the refreshed section
    // shows its picker in place of the card.
    EXPECT_EQ(host.writes, (std::vector<std::optional<std::int64_t>>{0}));
    EXPECT_FALSE(section->picker()->isHidden());
    EXPECT_TRUE(section->card()->isHidden());
}

}  // namespace
}  // namespace corvane
