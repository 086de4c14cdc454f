// The shell's plain computations: inspector width, setting-row layout and menu command states.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ui/shell/InspectorWidth.hpp"
#include "ui/shell/MenuCommandState.hpp"
#include "ui/shell/SettingRowLayoutMath.hpp"

namespace corvane {
namespace {

namespace iw = inspector_width;

struct ShellInspectorCase {
    const char* name;
    double stored;
    double window;
    double expected;
};

class ShellInspectorDisplayed : public ::testing::TestWithParam<ShellInspectorCase> {};

// The stored width is a wish that the window may overrule. 900 stored in a 1161 wide window shows
// 520, and 100 stored shows 300, because the lower bound also applies to what was stored.
TEST_P(ShellInspectorDisplayed, ClampsToWhatTheWindowAllows) {
    EXPECT_DOUBLE_EQ(iw::displayed(GetParam().stored, GetParam().window), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Widths, ShellInspectorDisplayed,
                         ::testing::Values(ShellInspectorCase{"MinimumWindowClamps360To319", 360, 960, 319},
                                           ShellInspectorCase{"DefaultWindowShows360", 360, 1120, 360},
                                           ShellInspectorCase{"WideWindowAllows520", 900, 1161, 520},
                                           ShellInspectorCase{"WiderStillCapsAt520", 900, 3000, 520},
                                           ShellInspectorCase{"NarrowWindowKeeps300", 360, 800, 300},
                                           ShellInspectorCase{"StoredBelowMinimumShows300", 100, 1120, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// The four results fit one rule: the window width less 641, held between 300 and 520. 960 gives
// 319, 1120 gives 479 and 1161 gives exactly 520, while 940 would give 299 and is raised to 300.
TEST(ShellInspectorWidth, MaximumFollowsTheWindow) {
    EXPECT_DOUBLE_EQ(iw::maximumFor(960), 319);
    EXPECT_DOUBLE_EQ(iw::maximumFor(1120), 479);
    EXPECT_DOUBLE_EQ(iw::maximumFor(1161), 520);
    EXPECT_DOUBLE_EQ(iw::maximumFor(940), 300);
}

TEST(ShellInspectorWidth, DragStartsFromTheDisplayedWidthAndStopsAtBothEnds) {
    // At 960 the displayed width is 319 although 360 is stored: a drag starts from 319.
    const double maximum = iw::maximumFor(960);
    // The origin must be the displayed width. Starting from the stored 360, the first 41 points of
    // a narrowing drag would change nothing on screen.
    const double origin = iw::displayed(360, 960);
    EXPECT_DOUBLE_EQ(iw::dragged(origin, 10, maximum), 309);
    EXPECT_DOUBLE_EQ(iw::dragged(origin, -500, maximum), 319);
    EXPECT_DOUBLE_EQ(iw::dragged(origin, 500, maximum), 300);
    EXPECT_DOUBLE_EQ(iw::dragged(360, -1000, iw::maximumFor(2000)), 520);
}

TEST(ShellInspectorWidth, AccessibilityStepsAndValue) {
    // The result stops at the maximum passed in, even when the starting width is already above it:
    // 510 with a maximum of 319 gives 319. Decrementing takes no maximum, since it can only meet
    // the lower bound.
    EXPECT_DOUBLE_EQ(iw::incremented(510, iw::maximumFor(2000)), 520);
    EXPECT_DOUBLE_EQ(iw::incremented(510, iw::maximumFor(960)), 319);
    EXPECT_DOUBLE_EQ(iw::decremented(310), 300);
    EXPECT_EQ(iw::accessibilityValue(360), "360 points wide");
    // The spoken value is a whole number, with a half rounded up: 319.5 reads as 320.
    EXPECT_EQ(iw::accessibilityValue(319.5), "320 points wide");
    // NaN fails every ordered comparison and has no integer value, so it needs handling of its
    // own. It reads as the minimum width.
    EXPECT_EQ(iw::accessibilityValue(std::numeric_limits<double>::quiet_NaN()), "300 points wide");
}

SettingRowChildHeight shellFixedHeight(double height) {
    return [height](double) { return height; };
}

// A text that wraps: 20 points per line, one line per 100 points of width.
SettingRowChildHeight shellWrappingText(double textWidth) {
    // The floor of 1 keeps a zero or negative width from dividing by zero or giving a negative
    // line count. A 520 wide text in 400 points needs 1.3 lines, rounded up to 2, so it is 40
    // high.
    return [textWidth](double width) { return 20 * std::ceil(textWidth / std::max(width, 1.0)); };
}

struct ShellRowCase {
    const char* name;
    // std::nullopt stands for a layout pass that proposes no width. The row then chooses its own,
    // 560 in the two-child cases.
    std::optional<double> width;
    bool forcesStack;
    int children;
    SettingRowSize expected;
};

class ShellRowSize : public ::testing::TestWithParam<ShellRowCase> {};

// Side by side the row is as high as its taller child, 40 against 30. Stacked it is the sum with
// the gap, 20 + 8 + 30 = 58. A row with one or three children is not measured: its height is 0,
// and its width is the proposal, or 0 without one.
TEST_P(ShellRowSize, MeasuresSideBySideOrStacked) {
    std::vector<SettingRowChildHeight> children;
    const std::vector<SettingRowChildHeight> pool{shellWrappingText(520), shellFixedHeight(30), shellFixedHeight(5)};
    // Takes the first children of the pool in order, so a case may ask for at most three. The
    // order matters, because the first child is treated as the label and the second as the
    // control.
    for (int i = 0; i < GetParam().children; ++i) children.push_back(pool[static_cast<std::size_t>(i)]);
    // Everything but forcesStack keeps its default, so the expected sizes depend on the default
    // metrics and must be worked out again if those change.
    SettingRowMetrics metrics;
    metrics.forcesStack = GetParam().forcesStack;
    EXPECT_EQ(settingRowSize(metrics, GetParam().width, children), GetParam().expected);
}

// The label text is 520 wide: two lines (40) in its 260 column, one line (20) at 560 or more.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShellRowSize,
    ::testing::Values(ShellRowCase{"At560SideBySideTallerChild", 560.0, false, 2, {560, 40}},
                      ShellRowCase{"At559Point5Stacked", 559.5, false, 2, {559.5, 20 + 8 + 30}},
                      ShellRowCase{"ForcedStackAtAnyWidth", 900.0, true, 2, {900, 20 + 8 + 30}},
                      ShellRowCase{"NoProposalIsSideBySideAt560", std::nullopt, false, 2, {560, 40}},
                      ShellRowCase{"NoProposalForcedIsStackedAt560", std::nullopt, true, 2, {560, 20 + 8 + 30}},
                      ShellRowCase{"OneChildIsZeroHigh", 700.0, false, 1, {700, 0}},
                      ShellRowCase{"ThreeChildrenAreZeroHigh", std::nullopt, false, 3, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellRowPlacement, WideTopAlignsBothAndStackedPutsControlBelowTheLabel) {
    const std::vector<SettingRowChildHeight> children{shellWrappingText(520), shellFixedHeight(30)};
    const SettingRowMetrics metrics;
    // The row starts at x 10 and is 600 wide. The label takes 260, then comes a gap of 12, so the
    // control starts at 10 + 260 + 12 = 282 and gets the remaining 600 - 272 = 328. Both keep the
    // row's top at 5.
    const auto wide = settingRowPlacements(metrics, {10, 5, 600, 40}, children);
    // Fatal on purpose: with fewer than two placements the indexing below would read past the end
    // of the vector.
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0], (SettingRowPlacement{10, 5, 260}));
    EXPECT_EQ(wide[1], (SettingRowPlacement{282, 5, 328}));
    // 400 is below the 560 a wide row needs, so the row stacks. The label wraps to two lines there
    // and is 40 high, which puts the control at 40 + 8 = 48 with the full width.
    const auto stacked = settingRowPlacements(metrics, {0, 0, 400, 100}, children);
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked[1], (SettingRowPlacement{0, 40 + 8, 400}));
    EXPECT_TRUE(settingRowPlacements(metrics, {0, 0, 600, 40}, {children[0]}).empty());
    // NaN counts as not wide, so a row with an undefined width falls back to stacking.
    EXPECT_FALSE(settingRowIsWide(metrics, std::numeric_limits<double>::quiet_NaN()));
}

struct ShellMenuCase {
    const char* name;
    // The cases fill this aggregate by position, so reordering the fields of MenuCommandInputs
    // would silently change what they test.
    MenuCommandInputs inputs;
    const char* stopTitle;
    bool stopEnabled;
    bool regenerateEnabled;
};

class ShellMenuRunStates : public ::testing::TestWithParam<ShellMenuCase> {};

// The running and stopping cases differ only in their last flag. That flag alone changes the title
// and turns Stop off, while Regenerate is disabled in both.
TEST_P(ShellMenuRunStates, StopAndRegenerateFollowTheRun) {
    const MenuCommandState state = menuCommandState(GetParam().inputs);
    EXPECT_EQ(state.stopTitle, GetParam().stopTitle);
    EXPECT_EQ(state.stopEnabled, GetParam().stopEnabled);
    EXPECT_EQ(state.regenerateEnabled, GetParam().regenerateEnabled);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ShellMenuRunStates,
    ::testing::Values(ShellMenuCase{"IdleStopDisabledRegenerateEnabled", {}, "Stop", false, true},
                      ShellMenuCase{"RunningStopEnabled", {true, false, true, false}, "Stop", true, false},
                      ShellMenuCase{
                          "StoppingReadsStoppingDisabled", {true, false, true, true}, "Stopping\u2026", false, false},
                      ShellMenuCase{"FinishedWithoutConversationRegenerateEnabled", {}, "Stop", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellMenuCommands, PanelItemsFollowDestinationAndPanel) {
    MenuCommandInputs inputs;
    EXPECT_FALSE(menuCommandState(inputs).conversationInformationEnabled);
    EXPECT_FALSE(menuCommandState(inputs).instrumentsPanelEnabled);
    // The same inputs object is changed step by step, so each expectation below also holds the
    // settings made before it.
    inputs.showsConversation = true;
    EXPECT_EQ(menuCommandState(inputs).conversationInformationTitle, "Show Conversation Information");
    inputs.panelOpen = true;
    EXPECT_EQ(menuCommandState(inputs).conversationInformationTitle, "Hide Conversation Information");
    // The toggle opens the chat settings when no panel is open. With the instruments open it
    // closes the panel and does not switch to the chat settings.
    EXPECT_EQ(toggledConversationPanel(std::nullopt), AppModel::ConversationPanel::chatSettings);
    EXPECT_EQ(toggledConversationPanel(AppModel::ConversationPanel::instruments), std::nullopt);
    // Showing a conversation with its panel open is not enough to enable these two items, whose
    // own inputs are still at their defaults.
    EXPECT_FALSE(menuCommandState(inputs).newChatEnabled);
    EXPECT_FALSE(menuCommandState(inputs).checkForUpdatesEnabled);
}

}  // namespace
}  // namespace corvane

#include "ui/shell/SettingsSections.hpp"

namespace corvane {
namespace {

using ShellSection = AppModel::SettingsSection;

// The order is checked too: with activity, downloads appears between models and about, and the
// other sections keep their places.
TEST(ShellSettingsSections, DownloadsListedOnlyWithActivity) {
    EXPECT_EQ(visibleSettingsSections(false), (std::vector<ShellSection>{ShellSection::general, ShellSection::storage,
                                                                         ShellSection::models, ShellSection::about}));
    EXPECT_EQ(visibleSettingsSections(true),
              (std::vector<ShellSection>{ShellSection::general, ShellSection::storage, ShellSection::models,
                                         ShellSection::downloads, ShellSection::about}));
}

struct ShellSectionCase {
    const char* name;
    ShellSection selected;
    bool activity;
    ShellSection expected;
};

class ShellSectionAfterActivity : public ::testing::TestWithParam<ShellSectionCase> {};

// The selection moves in one case only, when downloads is selected and the activity has ended,
// because that section is then no longer listed. Activity starting must not pull the user to
// downloads either.
TEST_P(ShellSectionAfterActivity, DownloadsFallsBackToModelsWhenActivityEnds) {
    EXPECT_EQ(settingsSectionAfterDownloadActivity(GetParam().selected, GetParam().activity), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ShellSectionAfterActivity,
    ::testing::Values(
        ShellSectionCase{"DownloadsEndsToModels", ShellSection::downloads, false, ShellSection::models},
        ShellSectionCase{"DownloadsStartsKeeps", ShellSection::downloads, true, ShellSection::downloads},
        ShellSectionCase{"StorageKeptWhenActivityEnds", ShellSection::storage, false, ShellSection::storage},
        ShellSectionCase{"GeneralKeptWhenActivityStarts", ShellSection::general, true, ShellSection::general}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellSettingsSections, TitlesSymbolsAndBackgrounds) {
    EXPECT_EQ(settingsSectionLook(ShellSection::models).title, "Models");
    EXPECT_EQ(settingsSectionLook(ShellSection::models).systemImage, "square.stack.3d.up");
    // Models is drawn on the canvas color and general on the surface color. Only the light
    // variants are compared.
    EXPECT_EQ(settingsSectionLook(ShellSection::models).background.light, CVColor::canvas.light);
    EXPECT_EQ(settingsSectionLook(ShellSection::about).systemImage, "info.circle");
    EXPECT_EQ(settingsSectionLook(ShellSection::general).background.light, CVColor::surface.light);
}

}  // namespace
}  // namespace corvane
