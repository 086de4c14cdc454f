/*
 * Drives the small kit widgets with simulated keys, clicks and focus changes, then checks their
 * text, state and accessibility strings. The integer field is tested twice over: through a live
 * window, where Return or losing focus commits the text, and through its static parsing, filtering
 * and width functions. The copy mark and the status chip depend on time and on painted pixels, so
 * those tests wait on the event loop or compare rendered images. Widgets need a running
 * QApplication, and focus changes are followed by processEvents() before their effect is checked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "ui/design/CVAccessibility.hpp"
#include "ui/kit/CVSwitchToggle.hpp"
#include "ui/kit/DigestLabel.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/kit/HelpTip.hpp"
#include "ui/kit/IntegerField.hpp"
#include "ui/kit/StatusChip.hpp"

namespace corvane {
namespace {

// The store callback captures this, so a harness must stay where it was built and must not be
// copied or moved. The window is declared before the two pointers because their initialisers
// already use its address.
struct IntegerFieldHarness {
    // Starts at 0 and not at the field's own 10, so a test that finds 10 here knows that a store
    // took place.
    std::int64_t stored = 0;
    int stores = 0;
    QWidget window;
    // The window is the Qt parent of both children and deletes them, so the harness has no
    // destructor of its own.
    IntegerField* field;
    QLineEdit* other;
    IntegerFieldHarness()
        : field(new IntegerField(
              10, 1, 32768, "Response limit", std::nullopt,
              [this](std::int64_t v) {
                  stored = v;
                  ++stores;
              },
              &window)),
          other(new QLineEdit(&window)) {
        field->move(0, 0);
        other->move(0, 40);
        window.show();
        // Focus is asked for after the window is shown, and the events are then run so that the
        // field is ready for keys when a test begins.
        field->setFocus();
        QApplication::processEvents();
    }
    // Replaces the text as a user would, with real key events, so filtering and the editing state
    // take part. An empty string leaves the field cleared.
    void typeText(const QString& text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
};

// The text is rewritten from the number that was read, so the leading zeros vanish.
TEST(IntegerFieldEditing, ReturnStoresTheReadNumber) {
    IntegerFieldHarness harness;
    harness.typeText("007");
    QTest::keyClick(harness.field, Qt::Key_Return);
    EXPECT_EQ(harness.stored, 7);
    EXPECT_EQ(harness.field->text(), "7");
}

TEST(IntegerFieldEditing, AboveTheRangeStoresTheUpperBound) {
    IntegerFieldHarness harness;
    harness.typeText("99999");
    QTest::keyClick(harness.field, Qt::Key_Return);
    EXPECT_EQ(harness.stored, 32768);
    EXPECT_EQ(harness.field->text(), "32768");
}

// Empty text has no number to read, so leaving the field stores the old value 10 again, exactly
// once, and puts it back on screen.
TEST(IntegerFieldEditing, ClearedTextKeepsTheValueWhenLeaving) {
    IntegerFieldHarness harness;
    harness.typeText("");
    harness.other->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(harness.stored, 10);
    EXPECT_EQ(harness.stores, 1);
    EXPECT_EQ(harness.field->text(), "10");
}

// Filtering works on digits in the Unicode sense: the two Arabic-Indic digits pass untouched,
// while the minus sign and the letter do not.
TEST(IntegerFieldEditing, SignsAndLettersAreDroppedAsTyped) {
    IntegerFieldHarness harness;
    harness.typeText("-a1");
    EXPECT_EQ(harness.field->text(), "1");
    EXPECT_EQ(IntegerField::filtered("12a"), "12");
    EXPECT_EQ(IntegerField::filtered("\u0661\u0662"), "\u0661\u0662");
}

// A value set from outside must not overwrite what is being typed. The field still shows 42 after
// setValue(500), and leaving it stores 42.
TEST(IntegerFieldEditing, HostChangeWhileTypingLeavesTheTextAndLeavingCommitsIt) {
    IntegerFieldHarness harness;
    harness.typeText("42");
    harness.field->setValue(500);
    EXPECT_EQ(harness.field->text(), "42");
    harness.other->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(harness.stored, 42);
}

TEST(IntegerFieldEditing, FocusSelectsTheWholeText) {
    IntegerFieldHarness harness;
    // The harness already gave the field focus, so it has to lose it first; otherwise the second
    // setFocus() would change nothing.
    harness.other->setFocus();
    QApplication::processEvents();
    harness.field->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(harness.field->selectedText(), harness.field->text());
}

struct ParsedCase {
    const char* name;
    const char* text;
    std::int64_t expected;
};

class IntegerFieldParse : public ::testing::TestWithParam<ParsedCase> {};

// The arguments after the text are the range 1 to 32768 and the fallback 10.
TEST_P(IntegerFieldParse, ReadsAndClamps) {
    EXPECT_EQ(IntegerField::parsedValue(GetParam().text, 1, 32768, 10), GetParam().expected) << GetParam().name;
}

// A number that can be read is clamped, and text that cannot be read gives the fallback. "-5" is a
// number and becomes 1, but "-" alone gives 10. Twenty nines do not fit a signed 64-bit integer,
// so they count as unreadable and give 10, not the upper bound.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerFieldParse,
                         ::testing::Values(ParsedCase{"Empty", "", 10}, ParsedCase{"LeadingZeros", "007", 7},
                                           ParsedCase{"Plus", "+5", 5}, ParsedCase{"BelowRange", "-5", 1},
                                           ParsedCase{"AboveRange", "99999", 32768},
                                           ParsedCase{"BeyondSigned64", "99999999999999999999", 10},
                                           ParsedCase{"NotANumber", "1 2", 10}, ParsedCase{"SignOnly", "-", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// The upper bound 32768 has five digits. At 6.6 per digit that is 33 + 20 = 53, which is lifted to
// 72; at 12.1 it is 60.5 + 20 = 80.5, which rounds up to 81.
TEST(IntegerFieldWidth, FiveDigitWidthsPlusTwentyRoundedUpAndAtLeast72) {
    EXPECT_EQ(IntegerField::defaultWidth(1, 32768, 6.6), 72);
    EXPECT_EQ(IntegerField::defaultWidth(1, 32768, 12.1), 81);
}

TEST(DigestLabelCopy, CopiesTheWholeDigestAndShowsTheMarkForAWhile) {
    // 8 characters plus 56 make the 64 that the spoken value counts.
    const QString digest = "0a1b2c3d" + QString(56, 'e');
    DigestLabel label(digest, std::nullopt, true);
    // Shortened so the test need not sit through the normal delay. The check after 20 ms falls
    // inside the 50 ms, and the later wait allows up to 2 seconds for slow machines.
    label.setCopyConfirmationMilliseconds(50);
    QTest::mouseClick(label.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), digest);
    EXPECT_TRUE(label.copied());
    QTest::qWait(20);
    EXPECT_TRUE(label.copied());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !label.copied(); }, 2000));
    EXPECT_EQ(CVAccessibility::value(&label), "starts 0 a 1 b 2 c 3 d, 64 hexadecimal characters");
    EXPECT_EQ(label.accessibleName(), "digest");
}

// Up to 14 characters stay whole. From 15 on the first 8 and the last 5 are kept around an
// ellipsis, which again makes 14.
TEST(DigestLabelText, FifteenCharactersShortenToFourteen) {
    EXPECT_EQ(DigestLabel::shortDigest("0123456789abcd"), "0123456789abcd");
    EXPECT_EQ(DigestLabel::shortDigest("0123456789abcde"), "01234567\u2026abcde");
}

TEST(HelpTipPopover, ClickingTwiceOpensThenCloses) {
    // The subject is trimmed before it goes into the label, so " Budget " is spoken as "About
    // Budget".
    HelpTip tip("Explains the figure.", HelpTip::defaultAccessibilityLabel(" Budget "));
    tip.show();
    QTest::mouseClick(&tip, Qt::LeftButton);
    EXPECT_TRUE(tip.showing());
    tip.click();
    EXPECT_FALSE(tip.showing());
    EXPECT_EQ(tip.accessibleName(), "About Budget");
    EXPECT_EQ(tip.accessibleDescription(), "Explains the figure.");
}

struct HelpLabelCase {
    const char* name;
    // Computed while the parameter list is built; the test body merely compares.
    QString actual;
    const char* expected;
};

class HelpTipLabels : public ::testing::TestWithParam<HelpLabelCase> {};

TEST_P(HelpTipLabels, FollowTheRules) { EXPECT_EQ(GetParam().actual, GetParam().expected) << GetParam().name; }

// A blank subject gives the general label. For longer help the text up to the first sentence end
// is used, so "Why? Because." gives "Why". A leading period leaves nothing in front of it, which
// falls back to the general label again.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelpTipLabels,
    ::testing::Values(
        HelpLabelCase{"BlankSubject", HelpTip::defaultAccessibilityLabel(" \n "), "More information"},
        HelpLabelCase{"TrimmedSubject", HelpTip::defaultAccessibilityLabel("  Read-ahead "), "About Read-ahead"},
        HelpLabelCase{"LeadingPeriod", HelpTip::moreInformationLabel(". Later"), "More information"},
        HelpLabelCase{"NoSentenceEnd", HelpTip::moreInformationLabel(" Whole text "), "More information: Whole text"},
        HelpLabelCase{"QuestionEnds", HelpTip::moreInformationLabel("Why? Because."), "More information: Why"}),
    [](const auto& info) { return std::string(info.param.name); });

// In a 300 by 30 widget the points lie at x 5 on the label, x 200 in the gap, and at the centre of
// the track. The state goes on, off, on, so a click that missed would break the check after it.
TEST(SwitchToggle, ClickingLabelGapOrSwitchFlipsIt) {
    CVSwitchToggle toggle("Thinking", "thinking");
    toggle.resize(300, 30);
    toggle.show();
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(5, 15));
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(CVAccessibility::value(&toggle), "on");
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(200, 15));
    EXPECT_FALSE(toggle.isChecked());
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, toggle.trackRect().center().toPoint());
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(toggle.accessibleName(), "thinking");
}

// A title without an action would be a button that does nothing, and an action without a title
// would be a blank one. The icon has no say in it.
TEST(EmptyState, ButtonNeedsBothTitleAndAction) {
    EXPECT_TRUE(EmptyStateView("tray", "No chat", "Pick one.", QString("New"), [] {}).showsButton());
    EXPECT_FALSE(EmptyStateView("tray", "No chat", "Pick one.", QString("New"), nullptr).showsButton());
    EXPECT_FALSE(EmptyStateView(std::nullopt, "No chat", "Pick one.", std::nullopt, [] {}).showsButton());
}

}  // namespace
}  // namespace corvane

#include "ui/kit/SectionHeader.hpp"

namespace corvane {
namespace {

// Either a title or a trailing view is enough for the row; the content widget alone does not bring
// one.
TEST(PanelTitleRow, OnlyWithATitleOrATrailingView) {
    EXPECT_FALSE(Panel(std::nullopt, nullptr, new QWidget()).hasTitleRow());
    EXPECT_TRUE(Panel(std::nullopt, new QWidget(), new QWidget()).hasTitleRow());
    EXPECT_TRUE(Panel(QString("Budget"), nullptr, new QWidget()).hasTitleRow());
    const SectionHeader header("Memory", std::nullopt);
    EXPECT_TRUE(CVAccessibility::isHeading(&header));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A chip at its size hint paints what it paints with room to spare: its whole text, never cut
// because the width was rounded a fraction short of the text.
QImage statusChipPixels(StatusChip& chip, int width) {
    chip.resize(width, chip.sizeHint().height());
    QImage image(chip.size(), QImage::Format_ARGB32_Premultiplied);
    // An opaque ground gives the soft edges of the text the same colour to blend with in both
    // renderings, so equal text means equal pixels.
    image.fill(Qt::white);
    chip.render(&image);
    return image;
}

TEST(StatusChipText, AtItsSizeHintTheTextIsPaintedWhole) {
    for (const QString& text : {QStringLiteral("ok"), QStringLiteral("neutral"), QStringLiteral("Byte counts balanced"),
                                QStringLiteral("caution")}) {
        StatusChip chip(text, StatusChipTone::ok, QStringLiteral("checkmark.circle.fill"));
        const int width = chip.sizeHint().width();
        const QImage exact = statusChipPixels(chip, width);
        const QImage roomy = statusChipPixels(chip, width + 60);
        // Compare the inside of the capsule, left of where the narrower one starts to round its
        // right end.
        const int straight = width - (exact.height() + 1) / 2;
        bool same = true;
        // The outer two rows and the first eight columns are skipped, since the border and the
        // left curve are not the subject here. Both loops stop at the first pixel that differs.
        for (int y = 2; y < exact.height() - 2 && same; ++y) {
            for (int x = 8; x < straight && same; ++x) same = exact.pixel(x, y) == roomy.pixel(x, y);
        }
        EXPECT_TRUE(same) << text.toStdString() << " was painted differently at its size hint";
    }
}

}  // namespace
}  // namespace corvane
