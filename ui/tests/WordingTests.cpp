/*
 * Pins the exact words, colours, tones and accessibility texts that the cards, page blocks and kit
 * widgets produce, mostly against literal strings. Many tests call static wording functions
 * directly; the others build a widget, never show it, and read it back through its accessors. The
 * refusal tests share one ceiling and go from the bare wording to the card and then to a card fed
 * by a real plan. Widgets need a living QApplication, so these tests depend on a main that creates
 * one before running them.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolButton>

#include "ui/cards/NamedErrorCard.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/kit/StatusChip.hpp"
#include "ui/kit/ValueText.hpp"
#include "ui/markdown/AnswerText.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {
namespace {

TEST(ValueWording, ProvenanceShapesTextAndSpeech) {
    // U+2248 is the almost-equal sign. A projected value carries its doubt both on screen and in
    // speech, while a measured one is spoken bare.
    EXPECT_EQ(ValueTextWording::shownText("12 GB", ValueProvenance::projected), "\u2248 12 GB");
    EXPECT_EQ(ValueTextWording::spokenText("12 GB", ValueProvenance::projected), "approximately 12 GB, a projection");
    EXPECT_EQ(ValueTextWording::spokenText("3.2 GB", ValueProvenance::declared),
              "3.2 GB, declared, not yet checked against files");
    EXPECT_EQ(ValueTextWording::spokenText("42 GB", ValueProvenance::measured), "42 GB");
    EXPECT_TRUE(ValueText::defaultFont(ValueProvenance::declared).italic());
    EXPECT_EQ(ValueText::defaultColor(ValueProvenance::measured), CVColor::ink);
    EXPECT_EQ(ValueText::defaultColor(ValueProvenance::projected), CVColor::inkSecondary);
    // A colour passed explicitly wins over the one the provenance would give.
    const ValueText given("1 GB", ValueProvenance::declared, std::nullopt, CVColor::danger);
    EXPECT_EQ(given.color(), CVColor::danger);
}

TEST(ReadoutWording, ValueUnitAndSpokenValue) {
    EXPECT_EQ(MetricReadout::accessibilityValue("12", QString("GB"), std::nullopt), "12 GB");
    // The separating space stays when there is no unit, so the expected text ends in a blank.
    EXPECT_EQ(MetricReadout::accessibilityValue("12", std::nullopt, std::nullopt), "12 ");
    // A given spoken value replaces number and unit together; "GB" is not appended to it.
    EXPECT_EQ(MetricReadout::accessibilityValue("12", QString("GB"), QString("twelve")), "twelve");
    const MetricReadout readout("Read rate", "12", QString("GB"), std::nullopt, CVColor::teal, std::nullopt);
    EXPECT_EQ(readout.accessibleName(), "Read rate");
}

TEST(AccountingChip, FailedNamesTheReason) {
    // The reason text reaches the help and the spoken value but not the chip's own text, which
    // stays the same short phrase for whatever reason is passed.
    const auto failed = accountingChipPresentation(MetricEvidenceStatus::failed("a + b != c"));
    EXPECT_EQ(failed.text, "Byte counts mismatch");
    EXPECT_EQ(failed.tone, StatusChipTone::refuse);
    EXPECT_EQ(failed.systemImage, "exclamationmark.triangle.fill");
    EXPECT_EQ(failed.help, "The reported byte counts do not add up: a + b != c");
    EXPECT_EQ(failed.accessibilityValue, "not balanced: a + b != c");
    EXPECT_EQ(toneColor(failed.tone), CVColor::danger);
    EXPECT_EQ(accountingChipPresentation(MetricEvidenceStatus::notReported()).accessibilityValue, "not reported");
    EXPECT_EQ(accountingChipPresentation(MetricEvidenceStatus::valid()).text, "Byte counts balanced");
}

TEST(PageStatusWording, TonesSpeakTheirWords) {
    EXPECT_EQ(pageStatusLabel(CVPageStatusTone::idle), "status, not available");
    EXPECT_EQ(pageStatusLabel(CVPageStatusTone::attention), "status, needs attention");
    EXPECT_FALSE(pageStatusToneStyle(CVPageStatusTone::idle).halo);
    EXPECT_EQ(pageStatusToneStyle(CVPageStatusTone::ready).noteBackground, CVColor::interactiveWash());
    // The accessible name carries the tone in words and the accessible value carries the note, so
    // a screen reader gets both.
    const CVStatusLine line(CVPageStatusTone::idle, "Nothing yet.");
    EXPECT_EQ(line.accessibleName(), "status, not available");
    EXPECT_EQ(CVAccessibility::value(&line), "Nothing yet.");
    // With no note to show, the tone must still be spoken.
    const CVRowStatus empty(CVPageStatusTone::moving, "", Qt::AlignLeft);
    EXPECT_EQ(empty.accessibleName(), "status, in progress");
}

// The arguments after the kind are enabled, then pressed. Disabled wins over pressed: both give
// 0.4. EXPECT_EQ compares doubles exactly, so opacity has to yield these very constants, not a
// product that rounds differently.
TEST(ButtonOpacity, PressedAndDisabled) {
    EXPECT_EQ(CVButton::opacity(CVButtonKind::filled, false, true), 0.4);
    EXPECT_EQ(CVButton::opacity(CVButtonKind::filled, false, false), 0.4);
    EXPECT_EQ(CVButton::opacity(CVButtonKind::filled, true, true), 0.82);
    EXPECT_EQ(CVButton::opacity(CVButtonKind::outline, true, true), 0.7);
    EXPECT_EQ(CVButton::opacity(CVButtonKind::textLink, true, true), 0.6);
    EXPECT_EQ(CVButton::opacity(CVButtonKind::textLink, true, false), 1.0);
}

TEST(TransferWording, SummaryJoinsPresentFields) {
    CVTransferFields fields;
    fields.headline = "42%";
    fields.headlineDetail = "of 60 GB";
    fields.sentence = "Downloading.";
    // Set only to prove that the path stays out of the spoken value.
    fields.path = "/x";
    EXPECT_EQ(CVTransferBlock::accessibilityValue(fields), "42%, of 60 GB, Downloading.");
    // An explicit summary replaces the joined fields entirely.
    fields.accessibilitySummary = "summary";
    EXPECT_EQ(CVTransferBlock::accessibilityValue(fields), "summary");
}

// Decimal bytes, shown as 96.0 GB. It lies between the 60 GB and 120 GB minimums used below, so
// the first can be offered as a raise and the second cannot.
constexpr std::uint64_t refusalCeiling = 96000000000;

TEST(RefusalWording, BelowTheRequiredMinimum) {
    // The needed bytes come first and the stated bytes second. 60000000000 - 58000000000 =
    // 2000000000, worded as "2.00 GB": the figures keep three significant digits, hence "60.0" but
    // "2.00".
    const BudgetPlan::Refusal refusal{60000000000, 58000000000, BudgetPlan::Refusal::Reason::belowRequiredMinimum};
    const auto words = RefusalCard::wording("Kimi K3", refusal, refusalCeiling);
    EXPECT_EQ(words.headline, "This budget cannot run Kimi K3.");
    // Stops the test here if the count is wrong, because the indexing below would read past the
    // end.
    ASSERT_EQ(words.lines.size(), 2U);
    EXPECT_EQ(words.lines[0], "Minimum supported budget: 60.0 GB.");
    EXPECT_EQ(words.lines[1], "You stated 58.0 GB. Short by 2.00 GB.");
    EXPECT_EQ(words.raiseTitle, QString("Raise to 60.0 GB"));
    EXPECT_EQ(words.accessibilityValue, "short by 2.00 GB");
}

TEST(RefusalWording, NoRaiseWhenTheMinimumExceedsTheCeiling) {
    const BudgetPlan::Refusal refusal{120000000000, 58000000000, BudgetPlan::Refusal::Reason::belowWorkingFloor};
    EXPECT_FALSE(RefusalCard::wording("Kimi K3", refusal, refusalCeiling).raiseTitle);
    // Needed and ceiling are equal here, so the limit is inclusive: a minimum of exactly the
    // ceiling can still be raised to.
    EXPECT_TRUE(RefusalCard::wording("Kimi K3", refusal, 120000000000).raiseTitle);
}

TEST(RefusalWording, AboveTheDeviceCeilingOffersNoRaise) {
    // For this reason the first figure is what the device offers, not a minimum: 70.0 - 64.0 gives
    // the 6.00 GB excess. 64 GB lies under the 96 GB ceiling passed in, so it is the reason, not
    // that comparison, that withholds the raise.
    const BudgetPlan::Refusal refusal{64000000000, 70000000000, BudgetPlan::Refusal::Reason::aboveDeviceCeiling};
    const auto words = RefusalCard::wording("Kimi K3", refusal, refusalCeiling);
    EXPECT_EQ(words.headline, "This device cannot offer that budget.");
    EXPECT_EQ(words.lines[0], "This device offers 64.0 GB to the process.");
    EXPECT_EQ(words.lines[1], "You stated 70.0 GB \u2014 6.00 GB more than exists.");
    EXPECT_FALSE(words.raiseTitle);
}

TEST(NamedErrorCardParts, DisclosureAndFiguresOnlyWhenGiven) {
    const NamedErrorCard bare("Stopped", "The run stopped.", std::nullopt, StatusChipTone::verify, {}, nullptr);
    EXPECT_EQ(bare.disclosure(), nullptr);
    EXPECT_EQ(bare.figureRowCount(), 0);
    EXPECT_EQ(bare.accessibleName(), "Stopped");
    NamedErrorCard full("Stopped", "The run stopped.", QString("RunError.cancelled"), StatusChipTone::refuse,
                        {{"Peak", "12 GB"}, {"Budget", "10 GB"}}, nullptr);
    EXPECT_EQ(full.figureRowCount(), 2);
    // Fatal on null, since the button is dereferenced below. The raw text starts hidden, and
    // click() runs its handlers before returning, so the new state can be read at once.
    ASSERT_NE(full.disclosure(), nullptr);
    EXPECT_FALSE(full.showingRaw());
    full.disclosure()->click();
    EXPECT_TRUE(full.showingRaw());
}

// Streams a reply into the view one byte at a time, so half-written headings, list markers and
// code fences all occur. Each step may touch the document only from the start of what was the last
// block, and must still match a full parse of the same prefix. The reply is plain ASCII; with
// multi-byte text some cuts would split a character.
TEST(AnswerTextRendering, AppendsChangeTheDocumentOnlyFromThePreviousLastBlock) {
    AnswerText view;
    view.resize(400, 200);
    const std::string reply = "# Title\n\nFirst paragraph.\n\n- item one\n- item two\n```py\nprint()\n```\nend";
    for (std::size_t cut = 1; cut <= reply.size(); ++cut) {
        // Has to be read before setSource, which moves the block starts. A view without blocks
        // gives 0, which accepts a change at any position.
        const int previousLastStart = view.blockStarts().empty() ? 0 : view.blockStarts().back();
        // A new spy for each cut records only that step's changes. The signal's first argument is
        // the position where the change begins.
        QSignalSpy changes(view.document(), &QTextDocument::contentsChange);
        view.setSource(reply.substr(0, cut));
        for (const auto& change : changes) EXPECT_GE(change.at(0).toInt(), previousLastStart) << "cut " << cut;
        EXPECT_EQ(view.blocks(), CVAnswerMarkdown::parse(reply.substr(0, cut)));
    }
    // A view given the whole reply at once must end up with the same text as the one that grew
    // step by step.
    AnswerText fresh;
    fresh.setSource(reply);
    EXPECT_EQ(view.toPlainText(), fresh.toPlainText());
    view.setSource(reply);
    EXPECT_TRUE(view.toPlainText().contains("Title"));
    EXPECT_TRUE(view.toPlainText().contains("print()"));
    EXPECT_FALSE(view.toPlainText().contains("```"));
}

// An empty answer takes no height. A caret alone does, and once text arrives the caret follows the
// last character, here inside the list item "b" rather than on a line of its own.
TEST(AnswerTextRendering, EmptySourceShowsOnlyTheCaretOrNothing) {
    AnswerText view;
    view.setSource("");
    EXPECT_EQ(view.heightForWidth(300), 0);
    view.setCaret(QString("\u258D"));
    EXPECT_EQ(view.toPlainText(), "\u258D");
    EXPECT_GT(view.heightForWidth(300), 0);
    view.setSource("a\n\n- b");
    EXPECT_TRUE(view.toPlainText().endsWith("b\u258D"));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(RefusalCardWidget, RaiseButtonHandsTheMinimumAndAbsentRefusalIsEmpty) {
    // Declared before the card because the callback writes to it by reference.
    std::uint64_t raisedTo = 0;
    RefusalCard below(
        "Kimi K3", BudgetPlan::Refusal{60000000000, 58000000000, BudgetPlan::Refusal::Reason::belowOnRecordMinimum},
        refusalCeiling, [&](std::uint64_t bytes) { raisedTo = bytes; }, false);
    ASSERT_NE(below.raiseButton(), nullptr);
    below.raiseButton()->click();
    EXPECT_EQ(raisedTo, 60000000000U);
    EXPECT_EQ(below.accessibleName(), "configuration refused");
    // The 60 GB minimum fits under the ceiling, so the missing callback alone removes the button.
    const RefusalCard withoutRaise(
        "Kimi K3", BudgetPlan::Refusal{60000000000, 58000000000, BudgetPlan::Refusal::Reason::belowWorkingFloor},
        refusalCeiling, nullptr, false);
    EXPECT_EQ(withoutRaise.raiseButton(), nullptr);
    // The reverse case: a callback is given, but a budget above the device ceiling has nothing to
    // raise to.
    const RefusalCard above(
        "Kimi K3", BudgetPlan::Refusal{64000000000, 70000000000, BudgetPlan::Refusal::Reason::aboveDeviceCeiling},
        refusalCeiling, [](std::uint64_t) {}, false);
    EXPECT_EQ(above.raiseButton(), nullptr);
    // Without a refusal the card stays constructed but collapses to a maximum height of 0, so it
    // takes no vertical room in a layout.
    const RefusalCard none(
        "Kimi K3", std::nullopt, refusalCeiling, [](std::uint64_t) {}, false);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.maximumHeight(), 0);
}

}  // namespace
}  // namespace corvane

#include <QAccessible>

#include "ui/page/PageFacts.hpp"

namespace corvane {
namespace {

TEST(MetricRowValue, DefaultColoursByProvenanceAndMiddleElision) {
    MetricRow measured("Peak", "12 GB", ValueProvenance::measured, std::nullopt, std::nullopt);
    EXPECT_EQ(measured.valueText()->color(), CVColor::ink);
    const MetricRow declared("Peak", "12 GB", ValueProvenance::declared, std::nullopt, std::nullopt);
    EXPECT_EQ(declared.valueText()->color(), CVColor::inkSecondary);
    // 32 digits do not fit in 80 pixels. Finding the ellipsis (U+2026) while the first and last
    // characters survive proves that the cut falls in the middle.
    MetricRow longValue("Digest", "0123456789abcdef0123456789abcdef", ValueProvenance::measured, std::nullopt,
                        std::nullopt);
    longValue.valueText()->resize(80, 14);
    EXPECT_TRUE(longValue.valueText()->shownText().contains(QChar(0x2026)));
    EXPECT_TRUE(longValue.valueText()->shownText().startsWith("0"));
    EXPECT_TRUE(longValue.valueText()->shownText().endsWith("f"));
}

TEST(FactLabels, ListWidthAppliesToEveryFactAndDefaultsTo108) {
    CVFactList list(140);
    EXPECT_EQ(list.addFact("Size", new CVFactValue("1 GB", ValueProvenance::measured))->labelWidth(), 140);
    // A fact outside a list has no list width to take over and falls back to 108.
    const CVFact alone("Size", new CVFactValue("1 GB", ValueProvenance::projected));
    EXPECT_EQ(alone.labelWidth(), 108);
}

TEST(AccessibleValues, TheFactoryAnswersTheValueAndHeadingRole) {
    QWidget widget;
    CVAccessibility::setLabel(&widget, "progress");
    CVAccessibility::setValue(&widget, "42%");
    // Qt's stock interface for a plain QWidget has neither a value text nor the heading role, so
    // these checks pass only through what CVAccessibility adds. The test main installs it before
    // any test runs.
    auto* interface = QAccessible::queryAccessibleInterface(&widget);
    ASSERT_NE(interface, nullptr);
    EXPECT_EQ(interface->text(QAccessible::Value), "42%");
    EXPECT_EQ(interface->text(QAccessible::Name), "progress");
    QWidget heading;
    CVAccessibility::setHeading(&heading);
    auto* headingInterface = QAccessible::queryAccessibleInterface(&heading);
    ASSERT_NE(headingInterface, nullptr);
    EXPECT_EQ(headingInterface->role(), QAccessible::Heading);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Closes the loop with a real plan: 58 GB against a 60 GB minimum is refused, the button hands
// over the plan's own needed bytes, and a plan rebuilt with that budget is accepted. One press
// must therefore be enough.
TEST(RefusalCardWidget, ShowsThePlansOwnRefusal) {
    MemoryProfile profile;
    profile.requiredMinimumBudgetBytes = 60000000000;
    const BudgetPlan refused(ModelID{"deepseek-v4-flash"}, "DeepSeek V4 Flash", profile, 58000000000, 4, refusalCeiling,
                             std::nullopt, 0);
    ASSERT_TRUE(refused.refusal());
    std::uint64_t raisedTo = 0;
    RefusalCard card(
        refused, [&](std::uint64_t bytes) { raisedTo = bytes; }, false);
    EXPECT_FALSE(card.isEmpty());
    ASSERT_NE(card.raiseButton(), nullptr);
    card.raiseButton()->click();
    // Compared with the plan's figure rather than a literal, so the test also holds if the plan
    // asks for more than the profile's minimum.
    EXPECT_EQ(raisedTo, refused.refusal()->neededBytes);
    const BudgetPlan raised = refused.withBudget(refused.refusal()->neededBytes);
    ASSERT_FALSE(raised.refusal());
    const RefusalCard fits(
        raised, [](std::uint64_t) {}, false);
    EXPECT_TRUE(fits.isEmpty());
}

}  // namespace
}  // namespace corvane
