// The shell's small widgets offscreen: column and sidebar headers, setting rows and figures.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "ui/design/CVAccessibility.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/SettingRow.hpp"

namespace corvane {
namespace {

// Both forms of the header are built here: with a back button, the button takes the
// window-controls inset, and without one the title starts at the plain inset. The counter is
// declared before the header because the back action holds a reference to it.
TEST(ShellColumnHeader, BackButtonRunsItsActionOnceAndInsetsFollowTheWindowControls) {
    int backs = 0;
    auto* trailing = new QLabel(QStringLiteral("x"));
    MacColumnHeader header(
        QStringLiteral("Chats"), true, [&backs] { ++backs; }, trailing);
    header.resize(600, 52);
    header.show();
    ASSERT_NE(header.backButton(), nullptr);
    EXPECT_EQ(header.height(), 52);
    EXPECT_EQ(header.backButton()->x(), MacColumnHeader::windowControlsInset);
    EXPECT_EQ(header.backButton()->toolTip(), QStringLiteral("Back"));
    QTest::mouseClick(header.backButton(), Qt::LeftButton);
    EXPECT_EQ(backs, 1);
    // QRect's right() is the last pixel inside the rectangle, one less than left plus width, hence
    // the extra 1 after the inset.
    EXPECT_EQ(trailing->geometry().right(), 600 - MacColumnHeader::inset - 1);

    MacColumnHeader plain(QStringLiteral("Chats"), false, nullptr, nullptr);
    plain.resize(600, 52);
    plain.show();
    EXPECT_EQ(plain.backButton(), nullptr);
    auto* title = plain.findChild<QWidget*>(QStringLiteral("column-header-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->x(), MacColumnHeader::inset);
    EXPECT_TRUE(CVAccessibility::isHeading(title));
}

// A title longer than its room stays on one line ending in "…", keeps 12 points before the
// trailing content and the header keeps its 52 points; the full title is still what is spoken.
TEST(ShellColumnHeader, LongTitleShrinksToOneLineBeforeTheTrailingContent) {
    auto* trailing = new QLabel(QStringLiteral("trailing"));
    const QString title = QStringLiteral("A conversation title far longer than the room the header has for it");
    MacColumnHeader header(title, false, nullptr, trailing);
    header.resize(320, 52);
    header.show();
    // The layout is run by hand because the geometry is read straight away, before an event loop
    // has had a turn to do it.
    header.layout()->activate();
    auto* shown = header.findChild<CVElidedText*>(QStringLiteral("column-header-title"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(header.height(), 52);
    EXPECT_TRUE(shown->shownText().endsWith(QChar(0x2026))) << shown->shownText().toStdString();
    // Adding 1 to right() gives the first free pixel after the title, and 12 more is the nearest
    // place the trailing label may begin.
    EXPECT_LE(shown->geometry().right() + 1 + 12, trailing->x());
    EXPECT_EQ(trailing->geometry().right(), 320 - 16 - 1) << "the trailing content stays at the trailing edge";
    EXPECT_EQ(shown->accessibleName(), title);
    // If the full text counted towards the minimum size, a long conversation title could force the
    // whole window wider than the user made it.
    EXPECT_LE(header.minimumSizeHint().width(), 320) << "a long title does not widen the window";
}

TEST(ShellSidebarHeader, LeavesTheWindowButtonBandClear) {
    MacSidebarHeader header(QStringLiteral("Corvane"));
    header.resize(260, 72);
    header.show();
    auto* title = header.findChild<QWidget*>(QStringLiteral("sidebar-header-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(header.height(), 72);
    // The position is mapped to the header because the title may sit inside a nested container,
    // where its own y would be relative to that container. Only a lower bound is checked, so the
    // title may be placed anywhere below the band.
    EXPECT_GE(title->mapTo(&header, QPoint(0, 0)).y(), MacSidebarHeader::clearBand);
    EXPECT_EQ(title->mapTo(&header, QPoint(0, 0)).x(), 16);
}

// One row of the width table. The width and forcesStack go into the row widget, while sideBySide
// is the arrangement expected to come out.
struct ShellRowWidgetCase {
    const char* name;
    int width;
    bool forcesStack;
    bool sideBySide;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ShellRowWidgetCase& c, std::ostream* out) { *out << c.name; }

class ShellSettingRowWidget : public ::testing::TestWithParam<ShellRowWidgetCase> {};

// A control that grows (a text field) takes all the width it is offered.
TEST_P(ShellSettingRowWidget, PlacesTheControlBesideOrBelow) {
    auto* toggle = new QLineEdit;
    SettingRow row(QStringLiteral("Check automatically"), QStringLiteral("Once a day"), toggle);
    row.setForcesStack(GetParam().forcesStack);
    // The height is asked for after the stacking choice is made, because a stacked row needs room
    // for the label, a gap and the control, while a row side by side does not add them up.
    row.resize(GetParam().width, row.heightForWidth(GetParam().width));
    row.show();
    row.layout()->activate();
    if (GetParam().sideBySide) {
        // The label column is 260 wide and the gap is 12, so the control starts at 272. At a row
        // width of 560 that leaves it 288.
        EXPECT_EQ(toggle->x(), 260 + 12);
        EXPECT_EQ(toggle->y(), 0);
        EXPECT_EQ(toggle->width(), GetParam().width - 272);
    } else {
        EXPECT_EQ(toggle->x(), 0);
        // Stacked, the control starts 8 under the label column, whatever height the wrapped label
        // came to, and takes the full row width, for example 559.
        EXPECT_EQ(toggle->y(), row.labelColumn()->height() + 8);
        EXPECT_EQ(toggle->width(), GetParam().width);
    }
}

// The first two cases pin the threshold from both sides: 560 is still side by side and 559 is
// stacked. The third shows that forcing the stack wins over a width that would otherwise be ample.
INSTANTIATE_TEST_SUITE_P(Widths, ShellSettingRowWidget,
                         ::testing::Values(ShellRowWidgetCase{"At560SideBySide", 560, false, true},
                                           ShellRowWidgetCase{"At559Stacked", 559, false, false},
                                           ShellRowWidgetCase{"ForcedStackedWhenWide", 900, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A switch or a button keeps its own width at the leading edge of the control column, side by side
// and stacked alike, and sits at the top beside a two-line label.
TEST(ShellSettingRowWidget, FixedWidthControlKeepsItsWidthAtTheLeadingEdge) {
    // The two widths lie on either side of the 560 threshold, so one pass checks the side-by-side
    // arrangement and the other the stacked one.
    for (const int width : {700, 400}) {
        auto* toggle = new QCheckBox;
        SettingRow row(QStringLiteral("Instruments panel"),
                       QStringLiteral("Open live performance metrics when generation begins, for every new chat."),
                       toggle);
        row.resize(width, row.heightForWidth(width));
        row.show();
        row.layout()->activate();
        // The size hint is the reference instead of a fixed number because a check box's natural
        // width depends on the style and font in use.
        EXPECT_EQ(toggle->width(), toggle->sizeHint().width()) << width;
        EXPECT_EQ(toggle->x(), width >= 560 ? 272 : 0) << width;
        if (width >= 560) {
            EXPECT_EQ(toggle->y(), 0);
            EXPECT_EQ(row.height(), row.labelColumn()->height()) << "the taller label sets the row's height";
        }
    }
}

TEST(ShellSettingRowWidget, WithoutCaptionTheLabelColumnIsOneText) {
    // An absent caption creates no caption widget at all, so the lookup by object name gives null
    // instead of an empty label that would still take up space.
    SettingRow row(QStringLiteral("Appearance"), std::nullopt, new QCheckBox);
    EXPECT_NE(row.findChild<QWidget*>(QStringLiteral("setting-row-title")), nullptr);
    EXPECT_EQ(row.findChild<QWidget*>(QStringLiteral("setting-row-caption")), nullptr);
    SettingFigure figure(QStringLiteral("96 MB"), CVColor::inkTertiary);
    EXPECT_EQ(figure.text(), QStringLiteral("96 MB"));
    // Plain text keeps QLabel from guessing the format, so a figure containing markup characters
    // is shown as written.
    EXPECT_EQ(figure.textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace corvane

#include "ui/shell/InspectorResizeHandle.hpp"
#include "ui/shell/InspectorWidth.hpp"

namespace corvane {
namespace {

// The owner's side of the handle: a stored width shown clamped to a window of `windowWidth`.
struct ShellHandleOwner {
    // Tests write this and windowWidth directly. A plain assignment tells the handle nothing,
    // which then sees the new value the next time it calls back.
    double stored = inspector_width::initialWidth;
    double windowWidth = 960;
    double shown() const { return inspector_width::displayed(stored, windowWidth); }
    // The handle is declared last so that both widths are already initialised when it is
    // constructed. Its callbacks hold this object's address, so an owner must stay where it was
    // built and not be copied or moved.
    ConversationInspectorResizeHandle handle{
        [this] { return shown(); },
        [this](double v) { stored = inspector_width::stored(v, inspector_width::maximumFor(windowWidth)); },
        [this] { return inspector_width::maximumFor(windowWidth); }};
};

// The handle sits on the inspector's leading edge, so moving the pointer right narrows the
// inspector and moving it left widens it.
TEST(ShellInspectorHandle, DragStartsFromTheClampedWidthAndEndsTheDragOnRelease) {
    ShellHandleOwner owner;
    owner.handle.resize(10, 400);
    owner.handle.show();
    EXPECT_EQ(owner.handle.cursor().shape(), Qt::SizeHorCursor);
    QTest::mousePress(&owner.handle, Qt::LeftButton, {}, QPoint(5, 100));
    // The move is built by hand so that it carries the held button. Qt reports a move with
    // NoButton as the button that caused it and the pressed ones in the separate buttons argument.
    QMouseEvent move(QEvent::MouseMove, QPointF(25, 100), owner.handle.mapToGlobal(QPointF(25, 100)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&owner.handle, &move);
    // From the shown 319 (not the stored 360): 319 - 20 = 299, clamped to 300.
    EXPECT_DOUBLE_EQ(owner.stored, 300);
    QTest::mouseRelease(&owner.handle, Qt::LeftButton, {}, QPoint(25, 100));
    // The second drag must begin from the current 300: moving from 5 to -5 adds 10 and gives 310.
    // A start left over from the first drag would give 319 + 10 = 329.
    owner.windowWidth = 2000;
    QTest::mousePress(&owner.handle, Qt::LeftButton, {}, QPoint(5, 100));
    QMouseEvent widen(QEvent::MouseMove, QPointF(-5, 100), owner.handle.mapToGlobal(QPointF(-5, 100)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&owner.handle, &widen);
    EXPECT_DOUBLE_EQ(owner.stored, 310);
    EXPECT_EQ(CVAccessibility::value(&owner.handle), QStringLiteral("310 points wide"));
}

TEST(ShellInspectorHandle, AccessibilityStepsClampToTheWindow) {
    ShellHandleOwner owner;
    // In a window this wide the limits are the fixed 300 and 520. A step up from 510 would reach
    // 530 and stops at 520, and a step down from 310 would reach 290 and stops at 300.
    owner.windowWidth = 2000;
    owner.stored = 510;
    owner.handle.increment();
    EXPECT_DOUBLE_EQ(owner.stored, 520);
    owner.stored = 310;
    owner.handle.decrement();
    EXPECT_DOUBLE_EQ(owner.stored, 300);
    EXPECT_EQ(CVAccessibility::value(&owner.handle), QStringLiteral("300 points wide"));
    EXPECT_EQ(owner.handle.accessibleName(), QStringLiteral("resize chat controls and instruments"));
}

}  // namespace
}  // namespace corvane

#include <QAccessible>
#include <QAccessibleActionInterface>

namespace corvane {
namespace {

// What a screen reader meets: the initial width read as "360 points wide", and the adjustable
// action's increment and decrement stepping 20 points within the window's limits.
TEST(ShellInspectorHandle, AdjustableActionStepsTheWidth) {
    ShellHandleOwner owner;
    owner.windowWidth = 2000;
    // The window width was changed after the handle was built, so the spoken value is refreshed by
    // hand. At the owner's starting window width of 960 the shown width would be 319, not 360.
    owner.handle.refreshValue();
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(&owner.handle);
    ASSERT_NE(spoken, nullptr);
    // Qt returns null here for a widget that offers no actions, so this is checked before the
    // actions below go through it.
    ASSERT_NE(spoken->actionInterface(), nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("resize chat controls and instruments"));
    EXPECT_EQ(spoken->text(QAccessible::Value), QStringLiteral("360 points wide"));

    owner.stored = 510;
    spoken->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_DOUBLE_EQ(owner.stored, 520);
    owner.stored = 310;
    QAccessible::queryAccessibleInterface(&owner.handle)
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_DOUBLE_EQ(owner.stored, 300);
    QAccessible::queryAccessibleInterface(&owner.handle)
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_DOUBLE_EQ(owner.stored, 300) << "no other adjustment changes the width";

    // In the narrow window the same step from 310 would reach 330, and the window's limit of 319
    // applies before the fixed 520 does.
    owner.windowWidth = 960;
    owner.stored = 310;
    QAccessible::queryAccessibleInterface(&owner.handle)
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_DOUBLE_EQ(owner.stored, 319) << "an increment stops at what a narrow window allows";
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&owner.handle)->text(QAccessible::Value),
              QStringLiteral("319 points wide"));
}

}  // namespace
}  // namespace corvane
