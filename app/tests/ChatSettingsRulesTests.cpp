/*
 * Checks the pure rules that fit chat settings to a model and its runner: dropping settings the
 * runner has no knob for, bounding the reply length, choosing the first budget of a new chat and
 * carrying a budget over to another model. Small builders make the capabilities and plans, and
 * tables list the cases. Nothing here needs an app model or a stored chat.
 */
#include <gtest/gtest.h>

#include "app/orchestration/ChatSettingsRules.hpp"

namespace corvane {
namespace {

// Decimal, 10^9 bytes rather than 2^30, so the budgets below are round decimal numbers.
constexpr std::uint64_t chatSettingsGB = 1'000'000'000;

// `maximum` is the most new tokens the runner allows and `fallback` the number a new chat starts
// with. The knob names decide which optional settings survive.
RunnerCapabilities chatSettingsCapabilities(std::set<std::string> knobs, std::int64_t maximum, std::int64_t fallback) {
    return RunnerCapabilities(ModelID::kimiK3, ArtifactLayout::unrecognized, std::move(knobs), 0, maximum, fallback,
                              false, false, true, TokenEventGranularity::perToken);
}

// A residency model whose plan minimum is 4 GB (a required minimum), planned for `budget` under a
// device ceiling of `ceiling`.
BudgetPlan chatSettingsPlan(std::uint64_t budget, std::uint64_t ceiling, std::uint64_t minimum = 4 * chatSettingsGB) {
    MemoryProfile profile;
    profile.requiredMinimumBudgetBytes = minimum;
    profile.provenance = MemoryProfile::Provenance::measured;
    return BudgetPlan(ModelID{"tiny"}, "Tiny", profile, budget, 8, ceiling, std::nullopt, 0);
}

struct ChatSettingsConformCase {
    const char* name;
    std::set<std::string> knobs;
    std::int64_t runnerMaximum;
    std::int64_t stated;
    std::int64_t expectedTokens;
    bool keepsReadAhead;
    // One flag stands for both expert settings, so a row has to name both expert knobs or neither.
    bool keepsExpertKnobs;
};

class ChatSettingsConform : public ::testing::TestWithParam<ChatSettingsConformCase> {};

TEST_P(ChatSettingsConform, FollowsTheRunner) {
    const auto& c = GetParam();
    ConversationSettings settings;
    settings.maximumNewTokens = c.stated;
    // The three optional settings are filled in first, so that a cleared one shows; had they been
    // empty, a rule that clears nothing would pass too.
    settings.deterministicReadAheadLayers = 2;
    settings.expertReadAhead = 3;
    settings.expertPoolSlots = 4;
    conformSettings(settings, chatSettingsCapabilities(c.knobs, c.runnerMaximum, 1));
    EXPECT_EQ(settings.maximumNewTokens, c.expectedTokens);
    EXPECT_EQ(settings.deterministicReadAheadLayers.has_value(), c.keepsReadAhead);
    EXPECT_EQ(settings.expertReadAhead.has_value(), c.keepsExpertKnobs);
    EXPECT_EQ(settings.expertPoolSlots.has_value(), c.keepsExpertKnobs);
}

// The reply length is held between 1 and the runner's maximum: 500 drops to 100, 50 stays and 0
// rises to 1. A runner maximum of 0 counts as 1, so there the stated 50 becomes 1.
INSTANTIATE_TEST_SUITE_P(
    All, ChatSettingsConform,
    ::testing::Values(
        ChatSettingsConformCase{"lowersToRunnerMaximum", {}, 100, 500, 100, false, false},
        ChatSettingsConformCase{"keepsASmallerLimit", {"deterministicReadAheadLayers"}, 100, 50, 50, true, false},
        ChatSettingsConformCase{"raisesZeroToOne", {"expertReadAhead", "expertPoolSlots"}, 100, 0, 1, false, true},
        ChatSettingsConformCase{"runnerMaximumZeroCountsAsOne",
                                {"deterministicReadAheadLayers", "expertReadAhead", "expertPoolSlots"}, 0, 50, 1, true,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatSettingsRules, NewChatTakesTheStatedBudgetElseTheFallback) {
    NewChatDefaults defaults;
    defaults.model = ModelID::kimiK3;
    // Budgets are stored per model under the id's raw text, so this one applies to Kimi K3 and to
    // no other model.
    defaults.budgetBytes[ModelID::kimiK3.rawValue] = 7 * chatSettingsGB;
    defaults.deterministicReadAheadLayers = 2;
    defaults.telemetryDensity = TelemetryDensity::strip;
    const auto caps = chatSettingsCapabilities({"expertPoolSlots"}, 64, 32);

    const ConversationSettings stated = newChatSettings(defaults, ModelID::kimiK3, 3 * chatSettingsGB, caps);
    EXPECT_EQ(stated.memoryBudgetBytes, 7 * chatSettingsGB);
    // The runner's fallback of 32, not its maximum of 64.
    EXPECT_EQ(stated.maximumNewTokens, 32);
    EXPECT_FALSE(stated.deterministicReadAheadLayers);  // the runner lacks the knob
    EXPECT_EQ(stated.telemetryDensity, TelemetryDensity::strip);
    EXPECT_FALSE(stated.reasoningEffort);

    // No budget is stored for this model, so the 3 GB fallback applies, and the 7 GB meant for the
    // other model must not leak in. The model asked for also wins over the one in the defaults.
    const ConversationSettings fallback = newChatSettings(defaults, ModelID::deepseekV4Flash, 3 * chatSettingsGB, caps);
    EXPECT_EQ(fallback.memoryBudgetBytes, 3 * chatSettingsGB);
    EXPECT_EQ(fallback.model, ModelID::deepseekV4Flash);
}

struct ChatSettingsCarryCase {
    const char* name;
    std::uint64_t oldBudget;
    bool followsPreset;
    std::optional<BudgetPlan> newPlan;
    // nullopt tells the caller to leave the budget as it is; it is not a budget of zero.
    std::optional<std::uint64_t> expected;
};

class ChatSettingsCarry : public ::testing::TestWithParam<ChatSettingsCarryCase> {};

TEST_P(ChatSettingsCarry, CarriesTheBudget) {
    const auto& c = GetParam();
    EXPECT_EQ(carriedBudgetBytes(c.oldBudget, c.followsPreset, c.newPlan), c.expected);
}

// A budget that followed a preset moves to the new plan's own 9 GB. One the user chose is held
// within 4 to 20 GB: 5 stays, 2 rises to 4 and 30 drops to 20. With a ceiling of 3 GB under the 4
// GB minimum no range is left, so nothing is carried.
INSTANTIATE_TEST_SUITE_P(
    All, ChatSettingsCarry,
    ::testing::Values(
        ChatSettingsCarryCase{"noNewPlanKeepsTheBudget", 5 * chatSettingsGB, true, std::nullopt, std::nullopt},
        ChatSettingsCarryCase{"presetMovesToTheNewDefault", 5 * chatSettingsGB, true,
                              chatSettingsPlan(9 * chatSettingsGB, 20 * chatSettingsGB), 9 * chatSettingsGB},
        ChatSettingsCarryCase{"ownBudgetWithinRangeIsKept", 5 * chatSettingsGB, false,
                              chatSettingsPlan(9 * chatSettingsGB, 20 * chatSettingsGB), 5 * chatSettingsGB},
        ChatSettingsCarryCase{"ownBudgetRaisedToTheMinimum", 2 * chatSettingsGB, false,
                              chatSettingsPlan(9 * chatSettingsGB, 20 * chatSettingsGB), 4 * chatSettingsGB},
        ChatSettingsCarryCase{"ownBudgetLoweredToTheCeiling", 30 * chatSettingsGB, false,
                              chatSettingsPlan(9 * chatSettingsGB, 20 * chatSettingsGB), 20 * chatSettingsGB},
        ChatSettingsCarryCase{"ceilingBelowMinimumKeepsTheBudget", 2 * chatSettingsGB, false,
                              chatSettingsPlan(9 * chatSettingsGB, 3 * chatSettingsGB), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The match is exact to the byte: one byte above the floor preset is already the user's own
// budget, which decides how it is carried to another model.
TEST(ChatSettingsRules, PresetBudgetsAreRecognised) {
    const BudgetPlan plan = chatSettingsPlan(6 * chatSettingsGB, 20 * chatSettingsGB);
    for (const BudgetPlan::Preset preset : allBudgetPlanPresets)
        EXPECT_TRUE(budgetIsPlanPreset(plan.budgetBytesFor(preset), plan)) << rawValue(preset);
    EXPECT_FALSE(budgetIsPlanPreset(plan.budgetBytesFor(BudgetPlan::Preset::floor) + 1, plan));
}

TEST(ChatSettingsRules, ThinkingToggleWordsTheEffort) {
    EXPECT_EQ(reasoningEffortText(true), "high");
    EXPECT_EQ(reasoningEffortText(false), "off");
}

}  // namespace
}  // namespace corvane
