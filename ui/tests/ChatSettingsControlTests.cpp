/*
 * Checks the three chat settings controls, for thinking, response limit and expert knobs, at two
 * levels. Tables of cases cover the static rules that turn stored values into states, captions,
 * ranges and steps. Widget tests then click and type, and collect what the controls hand to their
 * store callbacks. The rule that runs through them is that refresh() shows a value without storing
 * it, while a user's change is stored. The tests play the owner's part by passing stored values
 * back through refresh().
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/chat/ExpertKnobRow.hpp"
#include "ui/chat/ResponseLimitControl.hpp"
#include "ui/chat/ThinkingControl.hpp"
#include "ui/kit/CVSwitchToggle.hpp"
#include "ui/kit/IntegerField.hpp"

namespace corvane {
namespace {

// Just the exact texts low, high and xhigh read as on. The comparison is case-sensitive, and a
// missing, empty or unknown value reads as off instead of failing.
TEST(ThinkingReading, StoredEffortsReadAsOnOrOff) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool on;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false}, {"off", "off", false},    {"low", "low", true},
        {"high", "high", true},          {"xhigh", "xhigh", true}, {"unknown text", "medium", false},
        {"upper case", "HIGH", false},   {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ThinkingControl::isOn(c.stored), c.on) << c.name;
}

// A ceiling below 1 is raised to 1, so the range can never be empty or run backwards: -5 gives an
// upper bound of 1 and the caption "1 to 1 tokens".
TEST(ResponseLimitWording, CaptionAndBoundFollowTheCeiling) {
    struct Case {
        const char* name;
        std::int64_t ceiling;
        std::int64_t upper;
        const char* caption;
    };
    const std::vector<Case> cases = {
        {"ceiling of one", 1, 1, "1 to 1 tokens"},
        {"grouped thousands", 4096, 4096, "1 to 4,096 tokens"},
        {"larger ceiling", 32768, 32768, "1 to 32,768 tokens"},
        {"zero reads as one", 0, 1, "1 to 1 tokens"},
        {"negative reads as one", -5, 1, "1 to 1 tokens"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResponseLimitControl::upperBound(c.ceiling), c.upper) << c.name;
        EXPECT_EQ(ResponseLimitControl::caption(c.ceiling).toStdString(), c.caption) << c.name;
    }
}

// When the stored value is above the ceiling, the caption names both numbers: with a ceiling of
// 100 and a value of 4096 it says what fits now and what the chat asks for. A value equal to the
// ceiling is still inside the range and gets the plain caption.
TEST(ResponseLimitWording, AStoredValueAboveTheCeilingIsNamedNotContradicted) {
    struct Case {
        const char* name;
        std::int64_t ceiling;
        std::int64_t value;
        const char* caption;
    };
    const std::vector<Case> cases = {
        {"value inside the range", 4096, 256, "1 to 4,096 tokens"},
        {"value at the ceiling", 1, 1, "1 to 1 tokens"},
        {"ceiling unknown yet", 1, 256, "1 to 1 tokens fit now; this chat asks for 256"},
        {"budget fits fewer", 100, 4096, "1 to 100 tokens fit now; this chat asks for 4,096"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResponseLimitControl::caption(c.ceiling, c.value).toStdString(), c.caption) << c.name;

    QWidget window;
    // The control is a stack object with a parent, so it has to be declared after the window. It
    // is then destroyed first and leaves the parent's child list; in the other order the window
    // would try to delete it.
    ResponseLimitControl control(256, 1, true, {}, &window);
    EXPECT_EQ(control.captionText().toStdString(), "1 to 1 tokens fit now; this chat asks for 256");
    // The value stays at 256 and just the ceiling changes, so the caption has to be worked out
    // again from both.
    control.refresh(256, 4096, false);
    EXPECT_EQ(control.captionText().toStdString(), "1 to 4,096 tokens");
}

// An unknown name such as queueDepth is ignored. The set sorts expertPoolSlots before
// expertReadAhead, yet read-ahead is offered first, so the order comes from the knob table and not
// from the runtime's list.
TEST(ExpertKnobTable, OfferedKnobsFollowTheRuntime) {
    struct Case {
        const char* name;
        std::set<std::string> supported;
        std::vector<std::string> offered;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"pool only", {"expertPoolSlots"}, {"expertPoolSlots"}},
        {"read-ahead only", {"expertReadAhead", "queueDepth"}, {"expertReadAhead"}},
        {"both, read-ahead first", {"expertPoolSlots", "expertReadAhead"}, {"expertReadAhead", "expertPoolSlots"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& knob : ExpertKnob::offered(c.supported)) names.emplace_back(knob.name);
        EXPECT_EQ(names, c.offered) << c.name;
    }
}

// An empty result means there is no step, which is also what disables a button. The ranges are 0
// to 4 for read-ahead and 1 to 64 for the pool. Auto counts as the lower bound when stepping up,
// so the pool goes from Auto to 2.
TEST(ExpertKnobTable, StepsStayInsideTheRange) {
    struct Case {
        const char* name;
        // Holds a reference, so the knobs must outlive the table.
        const ExpertKnob& knob;
        std::optional<std::int64_t> stored;
        bool up;
        std::optional<std::int64_t> result;
    };
    const std::vector<Case> cases = {
        {"read-ahead auto up stores lower + 1", ExpertKnob::readAhead(), std::nullopt, true, 1},
        {"pool auto up stores lower + 1", ExpertKnob::poolSlots(), std::nullopt, true, 2},
        {"read-ahead auto has no step down", ExpertKnob::readAhead(), std::nullopt, false, std::nullopt},
        {"pool auto has no step down", ExpertKnob::poolSlots(), std::nullopt, false, std::nullopt},
        {"pool at lower bound has no step down", ExpertKnob::poolSlots(), 1, false, std::nullopt},
        {"read-ahead stops at 4", ExpertKnob::readAhead(), 4, true, std::nullopt},
        {"read-ahead 3 up is 4", ExpertKnob::readAhead(), 3, true, 4},
        {"pool stops at 64", ExpertKnob::poolSlots(), 64, true, std::nullopt},
        {"pool 64 down is 63", ExpertKnob::poolSlots(), 64, false, 63},
        {"stored above the range steps down into it", ExpertKnob::readAhead(), 9, false, 3},
        {"stored below the range steps up into it", ExpertKnob::poolSlots(), -3, true, 2},
    };
    // Stored values outside the range are first brought to the nearest end and then stepped: 9
    // becomes 4 and steps down to 3, while -3 becomes 1 and steps up to 2.
    for (const auto& c : cases) EXPECT_EQ(c.knob.stepped(c.stored, c.up), c.result) << c.name;
    EXPECT_EQ(ExpertKnob::readAhead().stepperValue(std::nullopt), 0);
    EXPECT_EQ(ExpertKnob::poolSlots().stepperValue(std::nullopt), 1);
    EXPECT_EQ(ExpertKnob::valueText(std::nullopt).toStdString(), "Auto");
    EXPECT_EQ(ExpertKnob::valueText(12).toStdString(), "12");
}

// Records every value the row stores. The callback captures this harness, and the window owns the
// row. Since the window is declared after the list, it is destroyed first, so the list outlives
// the row that writes to it.
struct ExpertKnobRowHarness {
    std::vector<std::optional<std::int64_t>> stores;
    QWidget window;
    ExpertKnobRow* row;
    explicit ExpertKnobRowHarness(const ExpertKnob& knob, std::optional<std::int64_t> stored)
        : row(new ExpertKnobRow(
              knob, stored, [this](std::optional<std::int64_t> v) { stores.push_back(v); }, &window)) {
        window.show();
        QApplication::processEvents();
    }
};

TEST(ExpertKnobRowWidget, AutoStepsUpThenResets) {
    ExpertKnobRowHarness harness(ExpertKnob::poolSlots(), std::nullopt);
    EXPECT_EQ(harness.row->valueShown().toStdString(), "Auto");
    // isHidden() asks about the button's own flag, whatever its parents show.
    EXPECT_TRUE(harness.row->reset()->isHidden());
    EXPECT_FALSE(harness.row->stepDown()->isEnabled());
    QTest::mouseClick(harness.row->stepUp(), Qt::LeftButton);
    ASSERT_EQ(harness.stores.size(), 1U);
    EXPECT_EQ(harness.stores[0], 2);
    // Passes the stored value back as the owner would. The reset button is expected once there is
    // a value to reset.
    harness.row->refresh(2);
    EXPECT_EQ(harness.row->valueShown().toStdString(), "2");
    EXPECT_FALSE(harness.row->reset()->isHidden());
    QTest::mouseClick(harness.row->reset(), Qt::LeftButton);
    ASSERT_EQ(harness.stores.size(), 2U);
    // A reset stores an empty value, which means Auto, and not the lower bound as a number.
    EXPECT_EQ(harness.stores[1], std::nullopt);
}

TEST(ExpertKnobRowWidget, RefreshWritesNothingAndTheUpperEndDisablesUp) {
    ExpertKnobRowHarness harness(ExpertKnob::readAhead(), 1);
    // Moves through a value, Auto and the upper end, so a store triggered by any of these changes
    // would show up in the list.
    harness.row->refresh(4);
    harness.row->refresh(std::nullopt);
    harness.row->refresh(4);
    EXPECT_TRUE(harness.stores.empty());
    EXPECT_FALSE(harness.row->stepUp()->isEnabled());
    // The step starts from the refreshed 4 and not from the 1 the row was built with, so it stores
    // 3.
    QTest::mouseClick(harness.row->stepDown(), Qt::LeftButton);
    ASSERT_EQ(harness.stores.size(), 1U);
    EXPECT_EQ(harness.stores[0], 3);
}

TEST(ThinkingControlWidget, ClickStoresOnceAndRefreshStoresNothing) {
    std::vector<bool> stores;
    QWidget window;
    auto* control = new ThinkingControl(
        false, false, [&](bool on) { stores.push_back(on); }, &window);
    window.show();
    QApplication::processEvents();
    // Switches the toggle on and off again from outside. A handler bound to every change of state,
    // not just to clicks, would store two values here.
    control->refresh(true, false);
    control->refresh(false, false);
    EXPECT_TRUE(stores.empty());
    QTest::mouseClick(control->toggle(), Qt::LeftButton);
    EXPECT_EQ(stores, std::vector<bool>{true});
    // The second argument disables the control. The click that follows must not reach the
    // callback, so the list keeps its one entry.
    control->refresh(true, true);
    EXPECT_FALSE(control->toggle()->isEnabled());
    QTest::mouseClick(control->toggle(), Qt::LeftButton);
    EXPECT_EQ(stores, std::vector<bool>{true});
}

TEST(ResponseLimitControlWidget, StoresTheClampedCommitAndRebuildsForANewCeiling) {
    std::vector<std::int64_t> stores;
    QWidget window;
    auto* control = new ResponseLimitControl(
        256, 4096, false, [&](std::int64_t v) { stores.push_back(v); }, &window);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(control->field()->text().toStdString(), "256");
    EXPECT_EQ(control->captionText().toStdString(), "1 to 4,096 tokens");
    control->refresh(300, 4096, false);
    EXPECT_TRUE(stores.empty());
    control->field()->setFocus();
    // Selects the old number so that the typed digits replace it instead of being added to it.
    control->field()->selectAll();
    QTest::keyClicks(control->field(), "99999");
    QTest::keyClick(control->field(), Qt::Key_Return);
    ASSERT_FALSE(stores.empty());
    // 99999 is above the ceiling, so 4096 is stored. Just the last entry is checked, which leaves
    // open how many times the callback runs for one commit.
    EXPECT_EQ(stores.back(), 4096);

    // Passing through the field without a change writes nothing.
    const auto before = stores.size();
    // Brings the control in line with the stored 4096, so leaving the field and pressing Return
    // both commit a value that has not changed.
    control->refresh(4096, 4096, false);
    control->field()->setFocus();
    control->field()->clearFocus();
    QTest::keyClick(control->field(), Qt::Key_Return);
    EXPECT_EQ(stores.size(), before);

    // Lowers value and ceiling to 1 and disables the control at once. The field is fetched anew
    // through field() below, because a new ceiling may bring a new field widget.
    control->refresh(1, 1, true);
    QApplication::processEvents();
    EXPECT_EQ(control->captionText().toStdString(), "1 to 1 tokens");
    EXPECT_FALSE(control->field()->isEnabled());
    EXPECT_EQ(control->field()->text().toStdString(), "1");
}

}  // namespace
}  // namespace corvane
