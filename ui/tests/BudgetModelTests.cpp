// The budget views' models: the presets' selection, limits and notes, the figures panel's rows by
// strategy, and the read-ahead section's picker, help and card for each stored depth.
#include <gtest/gtest.h>

#include "conversations/plans/Qwen4DialQuestions.hpp"
#include "display-text/CVFormat.hpp"
#include "ui/budget/BudgetPresetsModel.hpp"
#include "ui/budget/PlanFiguresModel.hpp"
#include "ui/budget/ReadAheadModel.hpp"
#include "ui/testing/BudgetTestPlans.hpp"

namespace corvane {
namespace {

using budgettesting::GB;
using budgettesting::MB;

// Feeds fixture plans to the functions that build the budget views' models and compares the
// titles, flags, figures and sentences they return. Some expected texts are literals, which fix
// the wording; others are read back from the same plan, so those checks are about which text or
// figure is shown and where. Byte counts go through the one formatter here. The tables of cases
// share a loop, and each failure is labelled with the case's name.
QString budgetModelBytes(std::uint64_t count) { return QString::fromStdString(CVFormat::bytes(count)); }

// Compared as a whole string in two tests of the figures panel, so the model must use exactly this
// wording.
const QString budgetModelStreamedSentence =
    QStringLiteral("No run is planned at this budget; the read shown is what a token reads with every layer streamed.");

// The stated budget stays at 2 GB while the ceiling and the read-only flag vary, which separates
// three answers. `over` depends on the ceiling alone, `enabled` on the ceiling and the flag, and
// `selected` on neither. With a 10 GB ceiling and read-only set, for example, the preset is
// disabled but not over.
TEST(BudgetPresets, CeilingLimitsAndNotes) {
    // The bounded plan's Floor is its 2 GB minimum whatever the ceiling.
    const std::uint64_t floor = 2 * GB;
    struct Case {
        const char* name;
        std::uint64_t ceiling;
        bool readOnly;
        bool enabled;
        bool over;
    };
    const Case cases[] = {
        {"floor equal to the ceiling is offered", floor, false, true, false},
        {"one byte over the ceiling is not", floor - 1, false, false, true},
        {"read-only disables even a preset within the ceiling", 10 * GB, true, false, false},
    };
    for (const auto& c : cases) {
        const BudgetPlan plan = budgettesting::boundedPlan(floor, c.ceiling);
        const auto items = budgetPresetItems(plan, c.readOnly);
        ASSERT_EQ(items.size(), 3u);
        // The order is part of the contract: Floor, Balanced, Generous. The size assertion above
        // ends the test on a mismatch, so this index is in range.
        const auto& item = items[0];
        EXPECT_EQ(item.title, QStringLiteral("Floor")) << c.name;
        EXPECT_EQ(item.budgetBytes, floor) << c.name;
        EXPECT_EQ(item.enabled, c.enabled) << c.name;
        EXPECT_EQ(item.over, c.over) << c.name;
        // A preset that can't be offered still shows as selected when the stated budget equals its
        // own.
        EXPECT_TRUE(item.selected) << c.name;
        EXPECT_EQ(item.accessibilityValue, QStringLiteral("selected")) << c.name;
        const QString description = QString::fromStdString(plan.rungDescriptions(BudgetPlan::Preset::floor));
        EXPECT_EQ(item.hint, description) << c.name;
        if (c.over) {
            // The shortfall is written as 1 because the one case that is over has a ceiling of
            // floor - 1: 2 GB less (2 GB - 1) is one byte. A case with a wider gap would need its
            // own figure here.
            EXPECT_EQ(item.help, description + QStringLiteral(" Over this device's ceiling by ") + budgetModelBytes(1))
                << c.name;
            EXPECT_EQ(item.note, QStringLiteral("Floor needs ") + budgetModelBytes(1) +
                                     QStringLiteral(" more than this device offers."))
                << c.name;
        } else {
            EXPECT_EQ(item.help, description) << c.name;
            // Read-only adds no explanation of its own: that case expects the bare description as
            // help and no note.
            EXPECT_FALSE(item.note) << c.name;
        }
    }
}

// Selection compares the stated budget with each preset's bytes, so it isn't exclusive: two
// presets with equal bytes are both selected, and a budget that matches no preset selects none.
TEST(BudgetPresets, SelectionFollowsTheStatedBudget) {
    const BudgetPlan probe = budgettesting::boundedPlan(2 * GB, 2 * GB);
    const std::uint64_t balanced = probe.budgetBytesFor(BudgetPlan::Preset::balanced);
    const std::uint64_t generous = probe.budgetBytesFor(BudgetPlan::Preset::generous);
    // With the ceiling at the minimum, Balanced and Generous both snap to the second boundary.
    ASSERT_EQ(balanced, generous);

    // The stated budget is now the value the two upper presets share, so both light up and Floor,
    // at 2 GB, goes dark.
    const auto both = budgetPresetItems(budgettesting::boundedPlan(balanced, 2 * GB), false);
    EXPECT_FALSE(both[0].selected);
    EXPECT_TRUE(both[1].selected);
    EXPECT_TRUE(both[2].selected);
    EXPECT_EQ(both[2].accessibilityValue, QStringLiteral("selected"));

    // One byte past Floor's 2 GB is enough to deselect it: the match is exact, not to the nearest
    // preset.
    const auto none = budgetPresetItems(budgettesting::boundedPlan(2 * GB + 1, 10 * GB), false);
    for (const auto& item : none) {
        EXPECT_FALSE(item.selected) << item.title.toStdString();
        EXPECT_EQ(item.accessibilityValue, QStringLiteral("not selected"));
    }
    EXPECT_EQ(none[1].title, QStringLiteral("Balanced"));
    EXPECT_EQ(none[2].title, QStringLiteral("Generous"));
}

// The budget at which the 61-layer plan pins `layers` layers, if one of its boundaries does.
std::optional<std::uint64_t> budgetModelBoundaryPinning(std::int64_t layers) {
    // The probe only supplies the list of boundaries. Each boundary then becomes the budget of a
    // new plan, which is asked how many layers it pins, and the first match is returned.
    const BudgetPlan probe = budgettesting::layers61Plan(100 * GB);
    for (const std::uint64_t boundary : probe.pinBoundaries())
        if (budgettesting::layers61Plan(boundary).pinnedLayerCount() == layers) return boundary;
    // An empty result lets the caller assert before it dereferences.
    return std::nullopt;
}

// The first row holds two cells, the pinned count and the read; the rows after it hold sentences.
// The read's label changes with the pins: "Later-token read" with twelve layers held, "Read per
// token" with none.
TEST(BudgetFiguresPanel, ResidencyRows) {
    const auto twelve = budgetModelBoundaryPinning(12);
    // Must come before the table of cases, which dereferences the optional while it is being
    // built.
    ASSERT_TRUE(twelve);
    struct Case {
        const char* name;
        BudgetPlan plan;
        QString pinned;
        QString readLabel;
    };
    const Case cases[] = {
        {"twelve of sixty-one", budgettesting::layers61Plan(*twelve), QStringLiteral("12 of 61"),
         QStringLiteral("Later-token read")},
        {"no pin plan below the minimum", budgettesting::layers61Plan(1 * GB), QStringLiteral("None"),
         QStringLiteral("Read per token")},
    };
    for (const auto& c : cases) {
        const auto rows = planFigureRows(c.plan);
        ASSERT_FALSE(rows.empty()) << c.name;
        ASSERT_EQ(rows[0].kind, PlanFigureRow::Kind::figures) << c.name;
        ASSERT_EQ(rows[0].cells.size(), 2u) << c.name;
        EXPECT_EQ(rows[0].cells[0], (PlanFigureCell{QStringLiteral("Pinned layers"), c.pinned})) << c.name;
        EXPECT_EQ(rows[0].cells[1].label, c.readLabel) << c.name;
        // Below the minimum nothing is planned: the read is what a token reads with every layer streamed.
        const std::uint64_t read =
            c.plan.plansBytesRead() ? c.plan.bytesReadPerToken() : c.plan.streamedBytesPerToken().value_or(0);
        EXPECT_EQ(rows[0].cells[1].value, budgetModelBytes(read)) << c.name;
        // Collecting the sentence of each row after the first makes one comparison cover their
        // number and order as well as their text; an unexpected extra row fails it too.
        std::vector<QString> sentences;
        for (std::size_t i = 1; i < rows.size(); ++i) sentences.push_back(rows[i].sentence);
        std::vector<QString> expected;
        // The order of these three pushes is the order the panel must show: the streamed sentence,
        // the first-token fill, then the pin unit. A text the plan doesn't have adds no row.
        if (!c.plan.plansBytesRead()) expected.push_back(budgetModelStreamedSentence);
        if (auto fill = c.plan.firstTokenFillText()) expected.push_back(QString::fromStdString(*fill));
        if (auto unit = c.plan.pinUnitText()) expected.push_back(QString::fromStdString(*unit));
        EXPECT_EQ(sentences, expected) << c.name;
    }
}

// A budget that plans no run (below the minimum, or past the ceiling) shows what a token would
// read with everything streamed, in words, for every strategy: never a 0 nothing planned. That
// figure is the one the strategy's least plan that pins nothing reads.
TEST(BudgetFiguresPanel, ARefusedBudgetShowsTheStreamedReadNotAZero) {
    // The inner 1 GB plan is built only to reach its profile's minimum. The outer plan is then
    // stated at exactly that minimum, the least budget expected to run.
    const BudgetPlan layersFloor =
        budgettesting::layers61Plan(budgettesting::layers61Plan(1 * GB).profile.planMinimumBytes());
    // The same two steps for the bounded profile, with 1 MB as the throwaway budget.
    const BudgetPlan boundedFloor =
        budgettesting::boundedPlan(budgettesting::boundedPlan(1 * MB).profile.planMinimumBytes());
    struct Case {
        const char* name;
        BudgetPlan refused;
        // A runnable plan of the same profile that pins nothing, and so reads everything per token.
        std::optional<BudgetPlan> streaming;
    };
    const Case cases[] = {
        {"residency below the minimum", budgettesting::layers61Plan(1 * GB), layersFloor},
        {"residency past the ceiling", budgettesting::layers61Plan(300 * GB), layersFloor},
        {"bounded streaming below the minimum", budgettesting::boundedPlan(1 * MB), boundedFloor},
        {"rung ladder below its floor", budgettesting::qwen4Plan(1 * MB), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.refused.isRunnable());
        ASSERT_FALSE(c.refused.plansBytesRead());
        const auto streamed = c.refused.streamedBytesPerToken();
        // Stops the case here if the plan has no streamed figure, since the lines below
        // dereference it.
        ASSERT_TRUE(streamed);
        EXPECT_GT(*streamed, 0u);
        if (c.streaming) {
            ASSERT_TRUE(c.streaming->isRunnable());
            // The two figures can be compared only if the least plan holds no layer, output head
            // or expert, because pinned bytes are not read again for each token.
            if (c.streaming->pinnedLayerCount() == 0 && !c.streaming->pinsOutputHead() &&
                c.streaming->pinnedExpertCount() == 0) {
                EXPECT_EQ(*streamed, c.streaming->bytesReadPerToken()) << "the least plan reads it all";
            }
        } else {
            // Without a streaming plan, the figure is checked against the ladder's floor rung,
            // worked out at the profile's own positions. This dereferences `profile.qwen4`, so a
            // case may leave `streaming` empty only if its profile has one.
            const Qwen4MemoryPlan floor =
                qwen4RungPlan(*c.refused.profile.qwen4, Qwen4MemoryRung::floor, c.refused.profile.qwen4->positions);
            EXPECT_EQ(*streamed, floor.readBytesPerToken);
        }
        const auto rows = planFigureRows(c.refused);
        ASSERT_GE(rows.size(), 2u);
        ASSERT_EQ(rows[0].cells.size(), 2u);
        EXPECT_EQ(rows[0].cells[1].value, budgetModelBytes(*streamed));
        EXPECT_EQ(rows[1].kind, PlanFigureRow::Kind::sentence);
        EXPECT_EQ(rows[1].sentence, budgetModelStreamedSentence);
    }
}

// The strategies fill the panel differently. Bounded streaming opens with what is held resident
// and follows it with a sentence; the ladder's second row is a single cell with the longest chat.
TEST(BudgetFiguresPanel, StreamingAndLadderRows) {
    const BudgetPlan bounded = budgettesting::boundedPlan(10 * GB);
    const auto boundedRows = planFigureRows(bounded);
    ASSERT_GE(boundedRows.size(), 2u);
    EXPECT_EQ(boundedRows[0].cells[0],
              (PlanFigureCell{QStringLiteral("Held resident"), QString::fromStdString(bounded.projectionSummary())}));
    // Only the start and the end of the sentence are fixed; the text between them isn't compared.
    EXPECT_TRUE(boundedRows[1].sentence.startsWith(QStringLiteral("DeepSeek V4 Flash holds the deterministic layers")));
    EXPECT_TRUE(boundedRows[1].sentence.endsWith(QStringLiteral("The runner stops rather than crossing this budget.")));
    // Two rows are constant, and a third appears only when the plan has a pin unit text.
    EXPECT_EQ(boundedRows.size(), bounded.pinUnitText() ? 3u : 2u);

    const BudgetPlan ladder = budgettesting::qwen4Plan(50 * GB, 50 * GB);
    ASSERT_TRUE(ladder.qwen4Plan);
    const auto ladderRows = planFigureRows(ladder);
    ASSERT_GE(ladderRows.size(), 2u);
    ASSERT_EQ(ladderRows[1].cells.size(), 1u);
    EXPECT_EQ(ladderRows[1].cells[0].label.toStdString(), "Longest chat");
    EXPECT_EQ(ladderRows[1].cells[0].value.toStdString(), "131,072 tokens");

    // A ladder whose search finds nothing shows no "Longest chat" cell.
    BudgetPlan starved = ladder;
    // Only the budget changes in this copy; the ladder plan worked out at 50 GB is still in it.
    // The cell therefore has to vanish because of the budget, not because `qwen4Plan` is empty.
    starved.budgetBytes = 1;
    for (const auto& row : planFigureRows(starved))
        for (const auto& cell : row.cells) EXPECT_NE(cell.label, QStringLiteral("Longest chat"));
}

// A single dense or head byte is enough to switch the label, while 5 MB of expert bytes leaves it
// alone. The fixture plan is just a carrier whose pinned counts are overwritten.
TEST(BudgetFiguresPanel, ReadLabelCountsPinnedAheadBytesOnly) {
    BudgetPlan plan = budgettesting::qwen4Plan(1 * GB);
    ASSERT_TRUE(plan.qwen4Plan);
    struct Case {
        const char* name;
        std::uint64_t dense;
        std::uint64_t head;
        std::uint64_t experts;
        QString label;
    };
    const Case cases[] = {
        {"expert bytes alone are not pinned ahead", 0, 0, 5 * MB, QStringLiteral("Read per token")},
        {"dense bytes are", 1, 0, 0, QStringLiteral("Later-token read")},
        {"head bytes are", 0, 1, 5 * MB, QStringLiteral("Later-token read")},
    };
    for (const auto& c : cases) {
        // The cases share one plan, so all five counts are set on each pass; otherwise a value
        // from the previous case could decide the label. The two set to 0 keep the result down to
        // the columns of the table.
        plan.qwen4Plan->pinnedLayerDenseBytes = c.dense;
        plan.qwen4Plan->pinnedFinalMixerBytes = 0;
        plan.qwen4Plan->pinnedHeadBytes = c.head;
        plan.qwen4Plan->pinnedMTPDenseBytes = 0;
        plan.qwen4Plan->pinnedExpertBytes = c.experts;
        EXPECT_EQ(planReadLabel(plan), c.label) << c.name;
    }
}

// Stored depths fall into two groups. Nothing, 0 and 1 keep the picker and show no card; 2 and -3
// remove the picker and show the same message as both help and card.
TEST(BudgetReadAhead, StatesPerStoredDepth) {
    const QString autoHelp =
        QStringLiteral("Prepares the next layer while the current layer is processed. Recommended for most storage.");
    const QString offHelp =
        QStringLiteral("Reads one layer at a time. This can help troubleshoot storage, but is usually slower.");
    const QString oneHelp = QStringLiteral("Prepares exactly one layer while the current layer is processed.");
    // The depth is printed as stored, sign included, so -3 gives "Saved read-ahead depth -3 is
    // unavailable."
    const auto unavailable = [](std::int64_t depth) {
        return QStringLiteral("Saved read-ahead depth ") + QString::number(depth) +
               QStringLiteral(
                   " is unavailable. Corvane currently supports Auto (one layer) or Off. Choose Auto or "
                   "Off before running.");
    };
    struct Case {
        const char* name;
        std::optional<std::int64_t> stored;
        BudgetPlan plan;
        bool picker;
        ReadAheadMode selection;
        QString help;
        std::optional<QString> card;
    };
    const Case cases[] = {
        {"none is Auto", std::nullopt, budgettesting::layers61Plan(60 * GB), true, ReadAheadMode::automatic, autoHelp,
         std::nullopt},
        {"0 is Off", 0, budgettesting::layers61Plan(60 * GB, 256 * GB, 0), true, ReadAheadMode::off, offHelp,
         std::nullopt},
        {"1 shows Auto with its own help", 1, budgettesting::layers61Plan(60 * GB), true, ReadAheadMode::automatic,
         oneHelp, std::nullopt},
        {"2 refused by the plan", 2, budgettesting::layers61Plan(60 * GB, 256 * GB, 2), false, ReadAheadMode::automatic,
         unavailable(2), unavailable(2)},
        {"2 under a bounded plan still gets the card", 2, budgettesting::boundedPlan(10 * GB, 10 * GB, 2), false,
         ReadAheadMode::automatic, unavailable(2), unavailable(2)},
        {"-3 gets the card", -3, budgettesting::boundedPlan(10 * GB, 10 * GB, -3), false, ReadAheadMode::automatic,
         unavailable(-3), unavailable(-3)},
    };
    for (const auto& c : cases) {
        const ReadAheadState state = readAheadState(c.stored, c.plan);
        EXPECT_EQ(state.pickerPresent, c.picker) << c.name;
        // With the picker absent the selection is still defined, and is automatic.
        EXPECT_EQ(state.selection, c.selection) << c.name;
        EXPECT_EQ(state.helpText, c.help) << c.name;
        EXPECT_EQ(state.cardMessage, c.card) << c.name;
    }
    // The card follows the plan's refusal even when the binding already holds a supported value.
    const BudgetPlan refusing = budgettesting::layers61Plan(60 * GB, 256 * GB, 2);
    ASSERT_TRUE(refusing.readAheadRefusal);
    // Nothing is stored here, so the 2 in the message can only come from the plan.
    EXPECT_EQ(readAheadState(std::nullopt, refusing).cardMessage, unavailable(2));
    // Auto maps to no depth at all, not to 1. A stored 1 is displayed as Auto, but converting that
    // mode back gives an empty value.
    EXPECT_EQ(readAheadDepth(ReadAheadMode::automatic), std::nullopt);
    EXPECT_EQ(readAheadDepth(ReadAheadMode::off), 0);
}

}  // namespace
}  // namespace corvane
