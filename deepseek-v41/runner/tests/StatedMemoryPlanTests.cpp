// The V4.1 stated-scale price: every term of what a turn adds, the prefill pass the budget holds, a
// refusal with the figures, overflow refused by term; and end to end over the generated artifact, a
// table of (prompt length, budget) cases, each either refused before any weight byte is read or run
// with the kernel's high-water mark of the run (in a process of its own) within the budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include "deepseek-v41/model/DeepSeekV41StepArena.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41StatedMemoryPlan.hpp"
#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/Sanitized.hpp"
#include "deepseek-v41/runner/tests/V41PlanFixture.hpp"
#include "deepseek-v41/runner/tests/V41RunnerDrive.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/testing/CaseInItsOwnProcess.hpp"

namespace corvane {
namespace {

using Plan = DeepSeekV41StatedMemoryPlan;
using v41plantest::passTransient;
using v41plantest::smallConfig;
using v41runnertest::AdmissionRig;

Plan::Holdings someHoldings() {
    Plan::Holdings h;
    h.widestBlockBytes = 1000;
    h.readAheadBytes = 2000;
    h.expertPoolBytes = 3000;
    h.liveGatherBytes = 4000;
    h.cacheBytes = 5000;
    h.retainedHostBytes = 6000;
    h.pinnedBytes = 7000;
    return h;
}

Plan::Request promptOf(std::int64_t tokens, std::int64_t newTokens = 8) {
    return Plan::Request{tokens, newTokens, tokens, 0};
}

TEST(V41StatedMemoryPlan, TheRequirementIsEveryTermWithTheRuntimeAllowance) {
    const DeepSeekV41Config config = smallConfig();
    const Plan plan = Plan::price(config, promptOf(500), 500, someHoldings(), passTransient());
    const auto state = DeepSeekV41ProductMemoryBudget::generationState(config, 500, 8);
    EXPECT_EQ(plan.generationStateBytes, state.retainedStateBytes);
    EXPECT_EQ(plan.replacementBlockStateBytes, state.replacementBlockStateBytes);
    // The whole prompt in one pass that continues nothing; the decode step is smaller.
    EXPECT_EQ(plan.passTransientBytes, v41plantest::testPassTransient(config, 500, 500, false));
    EXPECT_GT(plan.contextTransientBytes, 0u);
    EXPECT_EQ(plan.stepArenaBytes, deepSeekV41StepArenaBytes(config));
    EXPECT_GT(plan.stepArenaBytes, 0u);
    EXPECT_EQ(plan.requiredBytes, plan.generationStateBytes + plan.replacementBlockStateBytes +
                                      plan.contextTransientBytes + plan.passTransientBytes + plan.stepArenaBytes +
                                      28000 + Plan::runtimeAllowanceBytes);
}

struct PassCase {
    const char* name;
    std::int64_t promptTokens;
    std::int64_t budgetOffset;  // against the price of the whole prompt in one pass, or of one-id passes
    bool againstOneID;
    std::optional<std::int64_t> fixedPass;
    bool fits;
    std::int64_t pass;  // 0: strictly between one and the whole prompt
};

class V41StatedPassChoice : public ::testing::TestWithParam<PassCase> {};

TEST_P(V41StatedPassChoice, TheLargestPassTheBudgetHoldsOrTheRefusedSmallest) {
    const PassCase& c = GetParam();
    const DeepSeekV41Config config = smallConfig();
    const Plan::Request request = promptOf(c.promptTokens);
    const std::uint64_t anchor =
        Plan::price(config, request, c.againstOneID ? 1 : c.promptTokens, someHoldings(), passTransient())
            .requiredBytes;
    const auto budget = static_cast<std::uint64_t>(static_cast<std::int64_t>(anchor) + c.budgetOffset);
    const Plan plan = Plan::choose(config, request, c.fixedPass, budget, someHoldings(), passTransient());
    EXPECT_EQ(plan.fits(budget), c.fits) << plan.line();
    if (c.pass > 0) {
        EXPECT_EQ(plan.prefillPassTokens, c.pass);
    } else {
        EXPECT_GT(plan.prefillPassTokens, 1);
        EXPECT_LT(plan.prefillPassTokens, c.promptTokens);
        const Plan larger = Plan::price(config, request, plan.prefillPassTokens + 1, someHoldings(), passTransient());
        EXPECT_FALSE(larger.fits(budget)) << "a larger pass fits too";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V41StatedPassChoice,
    ::testing::Values(PassCase{"WholePromptAtItsPrice", 3450, 0, false, std::nullopt, true, 3450},
                      PassCase{"OneByteBelowTheWholePromptSplitsIt", 3450, -1, false, std::nullopt, true, 0},
                      PassCase{"OneIDPassesAtTheirPrice", 3450, 0, true, std::nullopt, true, 1},
                      PassCase{"BelowOneIDPassesIsRefusedAtThem", 3450, -1, true, std::nullopt, false, 1},
                      PassCase{"AFixedWholePassIsNeverSplit", 3450, -1, false, 3450, false, 3450},
                      PassCase{"AOneIDPromptFits", 1, 0, false, std::nullopt, true, 1}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

TEST(V41StatedMemoryPlan, TheRefusalStatesTheRequestThePassTheFiguresAndTheBudget) {
    const Plan plan = Plan::price(smallConfig(), promptOf(40, 4), 10, someHoldings(), passTransient());
    const std::string text = plan.refusal(1'000'000);
    EXPECT_EQ(text.rfind("the prompt of 40 tokens with a reply of 4 tokens needs ", 0), 0u) << text;
    EXPECT_NE(text.find("(" + std::to_string(plan.requiredBytes) + " bytes) at this scale in prefill passes of 10 ids"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pass transient "), std::string::npos) << text;
    EXPECT_NE(text.find("against the budget of "), std::string::npos) << text;
    EXPECT_NE(text.find("(1000000 bytes)"), std::string::npos) << text;
}

TEST(V41StatedMemoryPlan, ATermThatOverflowsIsRefusedByName) {
    Plan::Holdings holdings = someHoldings();
    holdings.pinnedBytes = std::numeric_limits<std::uint64_t>::max() - 10;
    try {
        (void)Plan::price(smallConfig(), promptOf(40), 40, holdings, passTransient());
        FAIL() << "an overflowing price was accepted";
    } catch (const DeepSeekV41Error& error) {
        EXPECT_NE(std::string(error.what()).find("makes the stated memory requirement exceed UInt64.max"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_THROW((void)Plan::price(smallConfig(), promptOf(0), 1, someHoldings(), passTransient()), DeepSeekV41Error);
    EXPECT_THROW((void)Plan::price(smallConfig(), promptOf(40), 0, someHoldings(), passTransient()), DeepSeekV41Error);
}

// A turn's shape follows its session options: the whole prompt without a first-turn count, a count
// beyond the prompt held to it, and the largest later block the options' turns plan.
TEST(V41StatedMemoryPlan, ATurnsShapeIsItsFirstBlockAndItsLargestLaterBlock) {
    DeepSeekV41SessionOptions none;
    DeepSeekV41SessionOptions beyond;
    beyond.firstTurnTokenCount = 99;
    DeepSeekV41SessionOptions blocks;
    blocks.firstTurnTokenCount = 8;
    blocks.laterTurns = DeepSeekV41LaterTurnShape::block;
    blocks.laterTurnBlocks = {{10, 13}, {15, 19}};
    struct Case {
        const char* name;
        DeepSeekV41SessionOptions session;
        Plan::Request expected;
    };
    for (const Case& c :
         {Case{"no session", none, {20, 5, 20, 0}}, Case{"count beyond the prompt", beyond, {20, 5, 20, 0}},
          Case{"later blocks", blocks, {20, 5, 8, 4}}}) {
        EXPECT_EQ(Plan::Request::ofTurn(20, 5, c.session), c.expected) << c.name;
    }
}

// MARK: - End to end

// The exact byte count of the first "(N bytes)" after `after` in `text`; 0 when absent.
std::uint64_t bytesAfter(const std::string& text, const std::string& after) {
    const std::size_t at = text.find(after);
    if (at == std::string::npos) return 0;
    static const std::regex figure(R"(\((\d+) bytes\))");
    std::smatch match;
    const std::string rest = text.substr(at);
    if (!std::regex_search(rest, match, figure)) return 0;
    return std::stoull(match[1].str());
}

struct StatedRun {
    v41runnertest::V41RunOutcome run;
    std::uint64_t weightBytes = 0;
};

StatedRun statedRun(AdmissionRig& rig, std::int64_t promptLength, std::uint64_t budget) {
    rig.request.prompt = Prompt::tokenIDs(v41runnertest::promptIDs(promptLength, rig.vocabularySize));
    rig.request.maximumNewTokens = 2;
    rig.request.model = ModelID::deepseekV41Flash;
    rig.request.memoryBudgetBytes = budget;
    // A fixed buffer cache: by default it follows the budget, and so would the price.
    rig.request.knobs.mlxCacheLimitBytes = std::int64_t{4} << 20;
    DeepSeekV41DecodeRunnerOptions options;
    options.engineSettings.capturesEnvironment = false;
    auto runner = std::make_unique<DeepSeekV41DecodeRunner>(
        DeepSeekV41RunnerScale::stated(1, 64), std::make_shared<DeepSeekV41ArtifactWorkloadFactory>(rig.factory),
        options);
    StatedRun out;
    out.run = v41runnertest::driveV41Run(std::move(runner), rig.request);
    out.weightBytes = out.run.payloadBytes;
    return out;
}

// The price of a prompt at one-id passes over the rig's artifact, from its refusal at a budget that
// holds the run's reservation (first asked of a budget that holds nothing) and nothing more. None
// reads a weight.
std::uint64_t oneIDPrice(AdmissionRig& rig, std::int64_t promptLength) {
    const StatedRun first = statedRun(rig, promptLength, 1u << 20);
    static const std::regex reservation(R"(requires at least (\d+))");
    std::smatch match;
    if (!std::regex_search(first.run.error, match, reservation)) {
        ADD_FAILURE() << "no reservation in: " << first.run.error;
        return 0;
    }
    const StatedRun probe = statedRun(rig, promptLength, std::stoull(match[1].str()));
    EXPECT_NE(probe.run.error.find("in prefill passes of 1 ids"), std::string::npos) << probe.run.error;
    return bytesAfter(probe.run.error, "needs ");
}

using testing_support::BudgetCase;

class V41StatedBudgetTable : public ::testing::TestWithParam<BudgetCase> {};

// One case's run, its price read in this process (what it holds is part of the price), then the
// run with the kernel's mark reset as it starts: "ok", or what went wrong. The budget holds the
// whole process, so the mark is judged as it stands.
std::string statedCaseVerdict(const BudgetCase& c) {
    AdmissionRig rig(std::string("stated-table-") + c.name);
    const std::uint64_t price = oneIDPrice(rig, c.promptTokens);
    if (price == 0) return "no price in the turn's refusal";
    const std::uint64_t budget = c.budgetFor(price);
    if (!testing_support::resetResidentMark()) return "the kernel's high-water mark could not be reset";
    const StatedRun run = statedRun(rig, c.promptTokens, budget);
    const std::uint64_t mark = testing_support::residentMarkBytes().value_or(0);
    std::ostringstream wrong;
    if (c.refused) {
        if (run.run.error.empty()) return "a turn past its budget ran";
        if (run.weightBytes != 0) wrong << run.weightBytes << " weight bytes were read before the refusal; ";
        if (run.run.accepted) wrong << "a refused run was accepted; ";
        if (run.run.error.find("the prompt of " + std::to_string(c.promptTokens) + " tokens") == std::string::npos ||
            run.run.error.find("against the budget of") == std::string::npos) {
            wrong << "the refusal does not state the turn and the budget; ";
        }
        if (!wrong.str().empty()) wrong << run.run.error;
    } else {
        if (!run.run.error.empty()) return "refused: " + run.run.error;
        if (mark > budget) wrong << "the kernel's mark reached " << mark << " bytes, past the budget; ";
        if (!run.run.summary || !run.run.summary->budgetRespected || run.run.summary->peakFootprintBytes > budget) {
            wrong << "the run says it passed its budget; ";
        }
        if (!wrong.str().empty()) wrong << "budget " << budget;
    }
    const std::string text = wrong.str();
    return text.empty() ? "ok" : text;
}

// Each case runs in a process of its own (the test program run again for that case alone), so that
// the kernel's high-water mark is the run's alone: reset when the run begins, read when it ends.
// A turn just above its price keeps 4 MiB, and one refused 2 MiB below it: a process's resident size
// moves between the price's probe and the case.
TEST_P(V41StatedBudgetTable, EachTurnIsRefusedBeforeAnyReadOrRunsWithinItsBudget) {
    const BudgetCase& c = GetParam();
    testing_support::expectBudgetVerdictInItsOwnProcess([&] { return statedCaseVerdict(c); });
}

INSTANTIATE_TEST_SUITE_P(Cases, V41StatedBudgetTable,
                         ::testing::Values(BudgetCase{"ShortPromptFarAboveItsPrice", 16, 4.0, 0, false},
                                           BudgetCase{"LongPromptJustAboveItsPrice", 160, 1.0, 4 << 20, false},
                                           BudgetCase{"LongPromptAtTwiceItsPrice", 160, 2.0, 0, false},
                                           BudgetCase{"LongPromptTwoMiBBelowItsPrice", 160, 1.0, -(2 << 20), true}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
