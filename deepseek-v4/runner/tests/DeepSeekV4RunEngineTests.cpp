/*
 * Runs the engine to its end against a scripted workload and checks the events, tokens, counters
 * and final outcome. A test fills in a script, builds a rig from it and calls runToEnd(), whose
 * error text is empty for a completed run. drain() then gives the emitted events as words, the
 * counters tell what the workload was asked to do, and the cancellation turns the thrown error
 * into the outcome. Hooks that need something from the rig capture a local by reference, and that
 * local must be filled after the rig is built and before the run starts.
 */
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/runner/tests/DeepSeekV4EngineRig.hpp"
#include "deepseek-v4/runner/tests/DeepSeekV4RunFakes.hpp"
#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"
#include "storage/core/ReadBufferArena.hpp"

namespace corvane {
namespace {

using testing::budget;
using testing::EngineRig;
using testing::errorText;
using testing::FakeV4Script;

// Layers count from 1 and each is followed by a telemetry event. For "prefill" and 2 layers this
// gives phase:prefill:layer 1/2, telemetry, phase:prefill:layer 2/2, telemetry.
std::vector<std::string> layerEvents(const std::string& phase, std::int64_t layers) {
    std::vector<std::string> words;
    for (std::int64_t i = 1; i <= layers; ++i) {
        words.push_back("phase:" + phase + ":layer " + std::to_string(i) + "/" + std::to_string(layers));
        words.push_back("telemetry");
    }
    return words;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

TEST(DeepSeekV4RunEngine, EmitsAcceptanceSourceThenEachLayerAndPassInOrder) {
    FakeV4Script script;
    script.layers = 2;
    // Three new tokens mean one prefill and two decode passes.
    EngineRig rig(script, {1, 2}, 3);
    EXPECT_EQ(errorText(rig.runToEnd()), "");
    // After the acceptance: the read pipeline, the memory dial (nothing pinned, in words), the
    // source and the stated plan.
    std::vector<std::string> expected = {"accepted", "log", "log", "log", "log", "phase:prefill:reading prompt"};
    append(expected, layerEvents("prefill", 2));
    // The prefill yields the first token, so the first decode pass is already called token 2. Its
    // opening phase comes after the telemetry of the token before it.
    append(expected, {"summary", "log", "token:3", "telemetry", "phase:decode token 2:reading layers"});
    append(expected, layerEvents("decode token 2", 2));
    append(expected, {"summary", "log", "token:4", "telemetry", "phase:decode token 3:reading layers"});
    append(expected, layerEvents("decode token 3", 2));
    // What the run held against the dial over the later passes; a completed run states its read
    // pipeline's counters and its read path last.
    append(expected, {"summary", "log", "token:5", "telemetry", "log", "log", "log"});
    // The whole list is compared, so one added, dropped or moved event anywhere in the run fails
    // this test.
    EXPECT_EQ(rig.drain(), expected);
}

// How many tokens a run generates and what the last decode pass read.
struct StopRuleCase {
    std::string name;
    // What the scripted workload returns pass by pass, which may be more than the run asks for.
    std::vector<std::int64_t> tokens;
    std::int64_t newTokens;
    std::vector<std::int64_t> generated;
    // One shorter than the generated list: the last token ends the run and is not fed back.
    std::vector<std::int64_t> decodeInputs;
};
// GoogleTest finds this by argument lookup and prints the case name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const StopRuleCase& c, std::ostream* out) { *out << c.name; }

class DeepSeekV4RunEngineStops : public ::testing::TestWithParam<StopRuleCase> {};

TEST_P(DeepSeekV4RunEngineStops, GeneratesUntilEndOfSentenceOrTheCount) {
    const StopRuleCase& c = GetParam();
    FakeV4Script script;
    script.tokens = c.tokens;
    EngineRig rig(script, {1, 2, 3}, c.newTokens);
    EXPECT_EQ(errorText(rig.runToEnd()), "");
    EXPECT_EQ(rig.engine->tokenIDs(), c.generated);
    EXPECT_EQ(rig.counters->decodeInputs, c.decodeInputs);
    EXPECT_EQ(rig.engine->passSeconds().size(), c.generated.size());
    const auto words = rig.drain();
    // rfind with position 0 is a prefix test: it matches only words that begin with
    // "phase:decode".
    const bool decoded =
        std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.rfind("phase:decode", 0) == 0; });
    // A run that ends with its prefill token must not announce any decode phase.
    EXPECT_EQ(decoded, c.generated.size() > 1);
}

// The script's default end id is 15. In the last case the prefill gives 3, feeding 3 gives 4, and
// feeding 4 gives 15, which is kept as the final token; the scripted 6 is not reached. The closing
// lambda turns the case name into the test name, so names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepSeekV4RunEngineStops,
    ::testing::Values(StopRuleCase{"oneNewTokenIsThePrefillTokenOnly", {3, 4}, 1, {3}, {}},
                      StopRuleCase{"endOfSentenceAtPrefillEndsAfterOneToken", {15, 4}, 8, {15}, {}},
                      StopRuleCase{"countReachedWithoutEndOfSentence", {3, 4, 5, 6}, 4, {3, 4, 5, 6}, {3, 4, 5}},
                      StopRuleCase{"endOfSentenceMidwayIsTheLastToken", {3, 4, 15, 6}, 8, {3, 4, 15}, {3, 4}}),
    [](const auto& info) { return info.param.name; });

TEST(DeepSeekV4RunEngine, PromptPlusReplyMinusOneAtThePositionLimitRunsOneMoreIsRefusedBeforeAnyEvent) {
    FakeV4Script script;
    script.maximumPositions = 10;
    {
        EngineRig rig(script, {1, 2, 3, 4}, 7);  // 4 + 7 - 1 = 10
        EXPECT_EQ(errorText(rig.runToEnd()), "");
        EXPECT_EQ(rig.engine->tokenIDs().size(), 7u);
    }
    // 4 + 8 - 1 = 11 is one position too many. The reply's last token is not fed back, which is
    // why one is subtracted.
    EngineRig rig(script, {1, 2, 3, 4}, 8);
    EXPECT_EQ(errorText(rig.runToEnd()),
              "this prompt cannot be used: the prompt and requested response exceed the verified V4 position limit");
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_EQ(rig.counters->passes, 0);
}

TEST(DeepSeekV4RunEngine, PromptIdsOutsideTheVocabularyAreRefused) {
    // The script's vocabulary is 16, so valid ids run from 0 to 15 and 16 is the first one
    // outside.
    EngineRig rig(FakeV4Script{}, {1, 16});
    EXPECT_EQ(errorText(rig.runToEnd()),
              "this prompt cannot be used: the prompt contains an id outside the verified V4 vocabulary");
    EXPECT_TRUE(rig.drain().empty());
}

// A stated run requires its reservation (the expert pool as its arena maps it, whole huge pages,
// and the tensor cache, 0 here), and then what its length adds: the stated price, refused before
// any pass with its figures.
TEST(DeepSeekV4RunEngine, ABudgetEqualToTheRequirementRunsOneByteLessIsRefusedWithTheRequirement) {
    FakeV4Script script;
    script.expertPoolBytes = 1'000'000;
    // The 1,000,000-byte pool is expected to take exactly one huge page, for example 2,097,152
    // bytes where pages are 2 MiB. A page smaller than the pool would need more than one.
    const auto pool = static_cast<std::uint64_t>(transparentHugePageBytes());
    std::uint64_t required = 0;
    {
        // The first run uses the rig's default budget only to learn the stated requirement, which
        // the next two runs then use as their exact boundary.
        EngineRig rig(script, {1}, 2);
        EXPECT_EQ(errorText(rig.runToEnd()), "");
        ASSERT_TRUE(rig.engine->statedMemoryPlan());
        required = rig.engine->statedMemoryPlan()->requiredBytes;
        // The requirement is more than the reservation, because the length of the request adds to
        // it. The two refusals below depend on that gap.
        EXPECT_GT(required, pool);
        rig.drain();
    }
    {
        EngineRig rig(script, {1}, 2, required);
        EXPECT_EQ(errorText(rig.runToEnd()), "");
        const auto words = rig.drain();
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(words[0], "accepted");
    }
    {
        // This budget covers the reservation but not the length, so the refusal is about the
        // prompt and carries the full requirement in its text. No event was sent and no pass ran.
        EngineRig rig(script, {1}, 2, required - 1);
        const std::string text = errorText(rig.runToEnd());
        EXPECT_TRUE(
            text.starts_with("this prompt cannot be used: the prompt of 1 tokens with a reply of 2 tokens needs "))
            << text;
        EXPECT_NE(text.find(std::to_string(required) + " bytes"), std::string::npos) << text;
        EXPECT_TRUE(rig.drain().empty());
        EXPECT_EQ(rig.counters->passes, 0);
    }
    // One byte under the reservation itself gives a different error, BudgetBelowMinimum, whose
    // minimum is the pool and not the full requirement.
    EngineRig rig(script, {1}, 2, pool - 1);
    const auto thrown = rig.runToEnd();
    EXPECT_EQ(errorText(thrown),
              RunError::describe(RunError::BudgetBelowMinimum{pool - 1, pool, ModelID::deepseekV4Flash}));
    EXPECT_TRUE(rig.drain().empty());
    // The workload already existed when this budget was refused, so it still has to be released,
    // once.
    EXPECT_EQ(rig.counters->releases, 1);
}

// A product run is priced by the bounded plan: below the product floor the parts are padded up to
// 2,000,000,000 bytes, and a budget one byte short of the requirement is refused.
TEST(DeepSeekV4RunEngine, AProductRunIsPricedByTheBoundedPlanAndReportsIt) {
    FakeV4Script script;
    // A generous budget lets the probe complete, so that its plan can supply the exact requirement
    // for the two runs below.
    EngineRig probe(script, {1}, 2, 100'000'000'000, true);
    EXPECT_EQ(errorText(probe.runToEnd()), "");
    const auto plan = probe.engine->productMemoryPlan();
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->accountsForDeclaredBudget());
    EXPECT_GE(plan->requiredBudgetBytes, 2'000'000'000u);
    const auto words = probe.drain();
    ASSERT_GE(words.size(), 3u);
    // Only the first three words are compared; what follows them is left open here.
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 3),
              (std::vector<std::string>{"accepted", "log", "log"}));

    EngineRig equal(script, {1}, 2, plan->requiredBudgetBytes, true);
    EXPECT_EQ(errorText(equal.runToEnd()), "");
    // At the exact requirement nothing is left over, and the run still completes.
    EXPECT_EQ(equal.engine->productMemoryPlan()->headroomBytes, 0u);
    EngineRig short1(script, {1}, 2, plan->requiredBudgetBytes - 1, true);
    // A product run refused for its budget names the whole priced requirement as the minimum,
    // unlike the stated run above, which names only its reservation.
    EXPECT_EQ(errorText(short1.runToEnd()),
              RunError::describe(RunError::BudgetBelowMinimum{plan->requiredBudgetBytes - 1, plan->requiredBudgetBytes,
                                                              ModelID::deepseekV4Flash}));
}

TEST(DeepSeekV4RunEngine, ACancelMidPassKeepsOnlyTheTokensRecordedBeforeTheStop) {
    FakeV4Script script;
    // Declared before the rig and captured by reference: the hook reads it only during the run,
    // after the rig's own cancellation has been assigned to it.
    std::shared_ptr<DeepSeekV4RunCancellation> cancellation;
    script.afterLayer = [&cancellation](std::int64_t pass, std::int64_t layer) {
        if (pass == 2 && layer == 2) cancellation->cancel();
    };
    EngineRig rig(script, {1}, 8);
    cancellation = rig.cancellation;
    const auto thrown = rig.runToEnd();
    EXPECT_FALSE(errorText(thrown).empty());
    EXPECT_EQ(rig.engine->tokenIDs(), (std::vector<std::int64_t>{3, 4, 5}));
    const auto outcome = rig.cancellation->outcome(thrown, budget);
    // The outcome comes from the thrown error and the cancellation together: a requested stop is
    // reported as cancelled, not as failed.
    EXPECT_EQ(outcome.kind, DeepSeekV4RunOutcome::Kind::cancelled);
    EXPECT_EQ(rig.counters->releases, 1);
}

TEST(DeepSeekV4RunEngine, AnOverBudgetPeakStopsTheRunAndWinsTheOutcomeAfterTheTeardown) {
    FakeV4Script script;
    std::shared_ptr<std::atomic<std::uint64_t>> footprint;
    std::shared_ptr<DeepSeekV4RunCancellation> cancellation;
    script.afterLayer = [&](std::int64_t pass, std::int64_t layer) {
        // The footprint rises only after layer 1 of the second pass has been reported, so a later
        // check has to notice it. The layer 3 hook names a rival cause, and the outcome must still
        // be the peak.
        if (pass == 1 && layer == 1) footprint->store(budget + 1);
        if (pass == 1 && layer == 3) cancellation->cancelForArtifactFailure("later failure");
    };
    EngineRig rig(script, {1}, 8);
    footprint = rig.footprint;
    cancellation = rig.cancellation;
    const auto thrown = rig.runToEnd();
    EXPECT_EQ(rig.cancellation->overBudgetPeak(), budget + 1);
    EXPECT_EQ(rig.counters->releases, 1);
    const auto outcome = rig.cancellation->outcome(thrown, budget);
    ASSERT_EQ(outcome.kind, DeepSeekV4RunOutcome::Kind::failed);
    // The error carries the peak that was seen, budget + 1, next to the budget it broke.
    EXPECT_EQ(errorText(outcome.error), RunError::describe(RunError::BudgetExceeded{budget + 1, budget}));
}

TEST(DeepSeekV4RunEngine, APeakEqualToTheBudgetDoesNotStopTheRun) {
    EngineRig rig(FakeV4Script{}, {1}, 3);
    // The limit is inclusive: a footprint equal to the budget runs on, while the test above stops
    // at one byte more.
    rig.footprint->store(budget);
    EXPECT_EQ(errorText(rig.runToEnd()), "");
    EXPECT_FALSE(rig.cancellation->overBudgetPeak());
    EXPECT_EQ(rig.engine->tokenIDs().size(), 3u);
}

TEST(DeepSeekV4RunEngine, ANaNLogitFailsThePassWithoutItsToken) {
    FakeV4Script script;
    // Pass 1 is the first decode. Its token id, 4, is valid and only logit 0 is NaN, so the
    // refusal has to come from checking the logits. The prefill's token 3 stays recorded.
    script.nanLogitPass = 1;
    EngineRig rig(script, {1}, 4);
    EXPECT_EQ(errorText(rig.runToEnd()),
              "the artifact is not ready: the V4 generation step returned incomplete layers, token, or logits");
    EXPECT_EQ(rig.engine->tokenIDs(), (std::vector<std::int64_t>{3}));
}

TEST(DeepSeekV4RunEngine, AnImpossibleLayerProgressStopsTheRunAsAnArtifactFailure) {
    FakeV4Script script;
    // In this pass the first report claims 2 of 1 layers, and the reports after it are normal.
    script.badProgressPass = 1;
    EngineRig rig(script, {1}, 4);
    const auto thrown = rig.runToEnd();
    EXPECT_EQ(rig.cancellation->artifactFailureReason(), "the V4 workload reported an invalid layer progress boundary");
    const auto outcome = rig.cancellation->outcome(thrown, budget);
    ASSERT_EQ(outcome.kind, DeepSeekV4RunOutcome::Kind::failed);
    EXPECT_EQ(errorText(outcome.error),
              "the artifact is not ready: the V4 workload reported an invalid layer progress boundary");
    // The impossible report emitted no phase of its own: pass 1 shows two layers, not three.
    const auto words = rig.drain();
    // The prefix ends in "layer", which leaves out the "reading layers" phase that opens the pass.
    // What remains is 2/3 and 3/3.
    const auto decodeLayers = std::count_if(
        words.begin(), words.end(), [](const std::string& w) { return w.rfind("phase:decode token 2:layer", 0) == 0; });
    EXPECT_EQ(decodeLayers, 2);
}

TEST(DeepSeekV4RunEngine, ASecondTeardownReturnsTheSameRecordAndReleasesNothingTwice) {
    EngineRig rig(FakeV4Script{}, {1}, 2);
    EXPECT_EQ(errorText(rig.runToEnd()), "");
    const auto first = rig.engine->teardown();
    const auto second = rig.engine->teardown();
    // The second call must repeat the first record instead of describing the emptied engine:
    // workloadWasPrepared stays true although workload() is null by then.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first.workloadWasPrepared);
    EXPECT_TRUE(first.workloadReleased);
    EXPECT_FALSE(first.scopeWasHeld);
    EXPECT_EQ(rig.counters->releases, 1);
    EXPECT_EQ(rig.engine->workload(), nullptr);
}

TEST(DeepSeekV4RunEngine, TelemetryCarriesTheBalancedBytesAndTheDecodeRate) {
    EngineRig rig(FakeV4Script{}, {1}, 3);
    EXPECT_EQ(errorText(rig.runToEnd()), "");
    const RunTelemetry t = rig.engine->makeTelemetry("finished", RunGenerationStage::terminal);
    EXPECT_EQ(t.byteAccountingReported, true);
    // Three passes of three layers, each reading 100 dense and 200 expert bytes: 2,700 in total,
    // of which 900 are deterministic.
    EXPECT_EQ(t.bytes.totalBytesRead, 3u * 3u * 300u);
    EXPECT_EQ(t.bytes.deterministicBytesRead, 3u * 3u * 100u);
    // The prefill's token does not count as decoded, so three generated tokens give two.
    EXPECT_EQ(t.decodeTokensCompleted, 2);
    // 900 is one pass, 3 layers of 300 bytes, and equally the 2,700 bytes spread over three
    // tokens.
    EXPECT_EQ(t.bytesPerToken, 900u);
    EXPECT_EQ(t.generationStage, RunGenerationStage::terminal);
}

TEST(DeepSeekV4RunEngine, TheSameThermalStateLeavesOneTrailEntry) {
    EngineRig rig(FakeV4Script{}, {1}, 3);
    EXPECT_EQ(errorText(rig.runToEnd()), "");
    ASSERT_EQ(rig.engine->thermalTrail().size(), 1u);
    rig.engine->recordThermal(ThermalStateName::fair, "decode token 3", 1.0);
    rig.engine->recordThermal(ThermalStateName::nominal, "decode token 3", 2.0);
    // A state is added when it differs from the latest entry, so going back to nominal after fair
    // counts as a new entry.
    ASSERT_EQ(rig.engine->thermalTrail().size(), 3u);
    EXPECT_EQ(rig.engine->thermalTrail()[1].state, ThermalStateName::fair);
}

TEST(DeepSeekV4RunEngine, AVerifiedFileChangedDuringTheRunFailsItAtTheEnd) {
    FakeV4Script script;
    std::string file;
    script.afterLayer = [&file](std::int64_t pass, std::int64_t layer) {
        // The file grows during the prefill, after the run has begun. Both tokens are still
        // generated, so the change comes to light only at the end, and the error names the file.
        if (pass == 0 && layer == 1) std::ofstream(file, std::ios::app) << " grown";
    };
    EngineRig rig(script, {1}, 2);
    // The path depends on the rig's own location, so it can be set only once the rig exists.
    file = rig.location.path() + "/v4/layer00/weights.bin";
    const auto thrown = rig.runToEnd();
    EXPECT_EQ(rig.engine->tokenIDs().size(), 2u);
    EXPECT_NE(errorText(thrown).find("layer00/weights.bin"), std::string::npos) << errorText(thrown);
    EXPECT_EQ(rig.cancellation->outcome(thrown, budget).kind, DeepSeekV4RunOutcome::Kind::failed);
}

}  // namespace
}  // namespace corvane
