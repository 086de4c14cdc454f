/*
 * Drives the run engine over a scripted workload and checks what a caller can observe: the event
 * order, the generated ids, the counters and the terminal summary. A case shapes a Script, builds
 * an EngineRig from it with a prompt, a token count and sometimes a budget, then either runs to
 * the end, where the rig gathers events, error and summary, or calls engine methods directly.
 * Script callbacks can change the footprint or cancel during a pass, so the pointers they capture
 * must be filled from the rig before the run starts. Where releases are counted, exactly one is
 * expected, whether the run finishes, is cancelled or is refused.
 */
#include <gtest/gtest.h>

#include "deepseek-v41/runner/testing/DeepSeekV41RunPayloadReading.hpp"
#include "deepseek-v41/runner/tests/V41EngineRig.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using v41fakes::budget;
using v41fakes::EngineRig;
using v41fakes::entryFootprint;
using v41fakes::errorText;
using v41fakes::Script;

// Expected texts are built through RunError itself, so the tests pin the error kind and the reason
// without repeating the wording that surrounds them.
std::string engineNotReady(const std::string& reason) { return RunError(RunError::ArtifactNotReady{reason}).what(); }
std::string engineNotSupported(const std::string& reason) {
    return RunError(RunError::PromptNotSupported{reason}).what();
}

// The default script has two blocks and yields ids 3, 4 and 5 for the prompt 1, 2, 3. Log entries
// are cut to their first 16 characters, which keeps the list free of figures that vary. Each block
// is followed by a telemetry value and so is each token, and "accepted" comes after the memory and
// read pipeline lines but before any prompt work.
TEST(V41RunEngine, FinishedRunSendsItsEventsInOrder) {
    EngineRig rig(Script{});
    const std::vector<std::string> words = rig.runToEnd();
    const std::vector<std::string> expected{"log:V4.1 preparing: ",
                                            "telemetry",
                                            "log:V4.1 memory dial",
                                            "log:V4.1 entry footp",
                                            "log:V4.1 read pipeli",
                                            "log:V4.1 dense read-",
                                            "telemetry",
                                            "accepted",
                                            "log:V4.1 source deep",
                                            "log:V4.1 prefill: a ",
                                            "log:V4.1 retained ho",
                                            "phase:prefill:reading prompt",
                                            "phase:prefill:block 1/2",
                                            "telemetry",
                                            "phase:prefill:block 2/2",
                                            "telemetry",
                                            "token:3",
                                            "telemetry",
                                            "phase:decode token 2:reading blocks",
                                            "phase:decode token 2:block 1/2",
                                            "telemetry",
                                            "phase:decode token 2:block 2/2",
                                            "telemetry",
                                            "token:4",
                                            "telemetry",
                                            "phase:decode token 3:reading blocks",
                                            "phase:decode token 3:block 1/2",
                                            "telemetry",
                                            "phase:decode token 3:block 2/2",
                                            "telemetry",
                                            "token:5",
                                            "telemetry",
                                            "log:read path: page ",
                                            "finished"};
    EXPECT_EQ(words, expected);
    EXPECT_EQ(errorText(rig.endError), "");
    ASSERT_TRUE(rig.terminalSummary);
    EXPECT_EQ(rig.terminalSummary->tokenIDs, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(rig.terminalSummary->headline.substr(0, 16), "3 V4.1 tokens in");
    EXPECT_EQ(rig.counters->releases, 1);
    // The prompt goes in as one pass and each later pass takes the token generated just before it.
    // The last token, 5, is not fed, so three tokens need three passes.
    EXPECT_EQ(rig.counters->fed, (std::vector<std::vector<std::int64_t>>{{1, 2, 3}, {3}, {4}}));
}

// The read pipeline starts after the plan held and before the pins, over the workload's arena; a
// workload with no file to measure on runs at the default depth and says so.
TEST(V41RunEngine, TheReadPipelineStartsBeforeThePinsAtTheDepthItNames) {
    EngineRig rig(Script{});
    (void)rig.runToEnd();
    // Left empty if no line matches, so a missing line fails the assertion below and is not
    // mistaken for a wrong depth.
    std::optional<std::string> line;
    for (const std::string& entry : rig.logs) {
        if (entry.starts_with("V4.1 read pipeline: ")) line = entry;
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("queue depth " + std::to_string(DeepSeekV41EffectiveKnobs::defaultQueueDepth) + " (default)"),
              std::string::npos)
        << *line;
}

// The first token comes from the prompt pass, so the number of decode steps is one less than the
// number of generated ids. Id 7 ends the sentence in these scripts, and it is kept in the output
// before the run stops.
TEST(V41RunEngine, StopsWhereTheRequestOrTheModelEndsIt) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> prompt;
        std::int64_t newTokens;
        std::vector<std::int64_t> tokens;
        std::vector<std::int64_t> generated;
        int decodeSteps;
    };
    const std::vector<Case> cases{
        {"one id and one token: no decode pass", {1}, 1, {3, 4}, {3}, 0},
        {"end of sentence from the prompt", {1, 2}, 4, {7, 4}, {7}, 0},
        {"end of sentence from a decode pass", {1, 2}, 4, {3, 7, 4}, {3, 7}, 1},
        {"the requested count", {1, 2}, 2, {3, 4, 5}, {3, 4}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.tokens = c.tokens;
        EngineRig rig(script, c.prompt, c.newTokens);
        rig.engine->run();
        EXPECT_EQ(rig.engine->tokenIDs(), c.generated);
        // The prompt pass is timed too, which gives one duration per token and not one per decode
        // step.
        EXPECT_EQ(rig.engine->passSeconds().size(), c.generated.size());
        EXPECT_EQ(rig.counters->decodeSteps, c.decodeSteps);
    }
}

// The bound is prompt + reply - 1: 3 + 2 - 1 = 4 just fits and 3 + 3 - 1 = 5 does not. Valid ids
// run from 0 to 7 for this vocabulary of 8, so 8 and -1 are the nearest refused values.
TEST(V41RunEngine, RefusesPromptsTheArtifactCannotHold) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> prompt;
        std::int64_t newTokens;
        std::string error;  // empty: the run finishes
    };
    // Four positions: three prompt ids and two new tokens reach position 4.
    const std::vector<Case> cases{
        {"n + M - 1 at the limit", {1, 2, 3}, 2, ""},
        {"one token past the limit",
         {1, 2, 3},
         3,
         engineNotSupported("the prompt and requested response exceed the verified V4.1 position limit")},
        {"an id equal to the vocabulary size",
         {1, 8},
         1,
         engineNotSupported("the prompt contains an id outside the verified V4.1 vocabulary")},
        {"a negative id",
         {-1},
         1,
         engineNotSupported("the prompt contains an id outside the verified V4.1 vocabulary")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.maximumPositions = 4;
        EngineRig rig(script, c.prompt, c.newTokens);
        const auto words = rig.runToEnd();
        EXPECT_EQ(errorText(rig.endError), c.error);
        // The accepted case makes one prompt pass and one decode pass. A refusal must come before
        // any pass, yet the workload is still released.
        EXPECT_EQ(rig.counters->passes, c.error.empty() ? 2 : 0);
        EXPECT_EQ(rig.counters->releases, 1);
    }
}

TEST(V41RunEngine, RequiresTheReservationWithinTheDeclaredBudget) {
    // Pool 1,000 (mapped as one whole granule: 16,384) + cache 2,000 + retained host 0.
    constexpr std::uint64_t reservation = 18'384;
    EngineRig equal(Script{}, {1}, 1, reservation);
    // The process holds what the budget does: the run is judged by the process's whole footprint.
    equal.footprint->store(reservation);
    equal.runToEnd();
    EXPECT_EQ(errorText(equal.endError), "");

    // One byte less is refused before any pass, and the error carries both the declared and the
    // required figure.
    EngineRig short1(Script{}, {1}, 1, reservation - 1);
    short1.runToEnd();
    EXPECT_EQ(errorText(short1.endError),
              RunError(RunError::BudgetBelowMinimum{reservation - 1, reservation, ModelID::deepseekV41Flash}).what());
    EXPECT_EQ(short1.counters->passes, 0);
}

TEST(V41RunEngine, RefusesAPinPlanWhoseRoutedExpertsTheArtifactDidNotReserve) {
    // The pin decision and the hot set agree on 1,000 bytes, so the plan is consistent in itself.
    // What breaks is its match with the artifact, which reserved nothing for routed experts.
    const auto price = [](const DeepSeekV41RunWorkload&, const DeepSeekV41PinnedTierRequest&) {
        PinPlan plan;
        plan.layerCount = 2;
        PinDecision experts;
        experts.unit = PinUnit::routedExperts(0, 0);
        experts.residentBytes = 1'000;
        plan.residentExperts = std::vector<PinDecision>{experts};
        plan.expertHotSetBytes = 1'000;
        DeepSeekV41PinnedTierPrice priced;
        priced.pinPlan = plan;
        return priced;
    };
    EngineRig rig(Script{}, {1, 2}, 2, budget, price);
    rig.runToEnd();
    EXPECT_EQ(errorText(rig.endError),
              RunError(RunError::PinPlanInvalid{
                           "the plan holds 1000 B of routed experts and the artifact reserved 0 B for them"})
                  .what());
    // The mismatch has to be found before the first pass, because the experts would have no
    // reserved memory to live in.
    EXPECT_EQ(rig.counters->passes, 0);
    EXPECT_EQ(rig.counters->releases, 1);
}

TEST(V41RunEngine, AnImpossibleBlockProgressStopsTheRunAsAnArtifactFailure) {
    // 0 and total + 1 are the nearest values outside the range 1 to total, so the pair covers both
    // ends of the boundary check.
    for (const auto& [completed, total] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 40}, {41, 40}}) {
        SCOPED_TRACE(std::to_string(completed) + " of " + std::to_string(total));
        Script script;
        script.firstPassProgress = std::make_pair(completed, total);
        EngineRig rig(script, {1, 2}, 3);
        const auto words = rig.runToEnd();
        const std::string detail = "block " + std::to_string(completed) + "/" + std::to_string(total);
        // The bad boundary must not reach the listener as a phase before the run fails, so the
        // search covers every event and not just the last one.
        for (const auto& word : words) EXPECT_EQ(word.find(detail), std::string::npos) << word;
        EXPECT_EQ(errorText(rig.endError),
                  engineNotReady("the V4.1 workload reported an invalid block progress boundary"));
        EXPECT_EQ(rig.counters->decodeSteps, 0);
    }
}

// A step is checked as a whole before its token is accepted. The NaN in the first pass therefore
// yields an error with no token event, although the scripted pass had an id to offer.
TEST(V41RunEngine, ANonFiniteLogitFailsTheStepCheck) {
    Script script;
    script.firstPassNaN = true;
    EngineRig rig(script, {1, 2}, 3);
    const auto words = rig.runToEnd();
    EXPECT_EQ(errorText(rig.endError),
              engineNotReady("the V4.1 generation step returned incomplete blocks, token, or logits"));
    EXPECT_EQ(std::count_if(words.begin(), words.end(), [](const std::string& w) { return w.starts_with("token"); }),
              0);
}

TEST(V41RunEngine, ACancelDuringADecodePassEndsCancelledAfterThatToken) {
    Script script;
    // The callback has to exist before the rig, but the rig creates the cancellation. Capturing
    // this pointer by reference lets it be filled in after construction and before the run.
    std::shared_ptr<StopReasonCancellation> cancellation;
    script.onPass = [&cancellation](int pass) {
        // The prompt pass is not pass 1 in this numbering: pass 2 is the second decode pass. It
        // completes, so its token 5 is kept beside 3 from the prompt and 4 from the first decode
        // pass.
        if (pass == 2) cancellation->cancel();
    };
    EngineRig rig(script, {1, 2}, 5);
    cancellation = rig.cancellation;
    const auto words = rig.runToEnd();
    EXPECT_EQ(words.back(), "cancelled");
    // A cancel is an ordinary ending: there is no error, and the summary holds the three ids
    // generated so far out of the five requested.
    EXPECT_EQ(errorText(rig.endError), "");
    ASSERT_TRUE(rig.terminalSummary);
    EXPECT_EQ(rig.terminalSummary->tokenIDs, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(rig.terminalSummary->headline.substr(0, 32), "V4.1 stopped after 3 of 5 tokens");
    EXPECT_EQ(rig.counters->releases, 1);
}

// The budget is an inclusive limit, so a peak equal to it passes. When a cancel arrives in the
// same pass, the budget error wins; reporting a plain cancel would hide that the limit was broken.
TEST(V41RunEngine, APeakAboveTheBudgetStopsTheRunEvenWhenAlsoCancelled) {
    struct Case {
        const char* name;
        std::uint64_t peak;
        bool cancels;
        std::string error;
    };
    // The process's footprint as it stands is judged, not its growth above the entry.
    const std::vector<Case> cases{
        {"a peak equal to the budget", budget, false, ""},
        {"one byte more", budget + 1, false, RunError(RunError::BudgetExceeded{budget + 1, budget}).what()},
        {"one byte more and a cancel", budget + 1, true, RunError(RunError::BudgetExceeded{budget + 1, budget}).what()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        std::shared_ptr<std::atomic<std::uint64_t>> footprint;
        std::shared_ptr<StopReasonCancellation> cancellation;
        script.onPass = [&](int pass) {
            // Acts on the first decode pass alone, so the prompt pass runs within the budget and
            // the breach is found while tokens are being generated.
            if (pass != 1) return;
            footprint->store(c.peak);
            if (c.cancels) cancellation->cancel();
        };
        EngineRig rig(script, {1, 2}, 4);
        footprint = rig.footprint;
        cancellation = rig.cancellation;
        const auto words = rig.runToEnd();
        EXPECT_EQ(errorText(rig.endError), c.error);
        // Four tokens need three decode steps. With the breach in the first of them, no second
        // step may start.
        EXPECT_EQ(rig.counters->decodeSteps, c.error.empty() ? 3 : 1);
        EXPECT_EQ(rig.counters->releases, 1);
    }
}

TEST(V41RunEngine, TeardownWorksOnceAndReturnsItsFirstRecord) {
    EngineRig rig(Script{}, {1}, 1);
    // The stream is taken before the run, so that its end can be observed after teardown.
    auto samples = rig.cancellation->payloadFlow()->takeSamples();
    rig.engine->run();
    // Teardown may be called more than once. The second call returns the stored record and does
    // not release the workload again, which the release count confirms.
    const auto first = rig.engine->teardown();
    const auto second = rig.engine->teardown();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first.workloadWasPrepared);
    EXPECT_TRUE(first.workloadReleased);
    EXPECT_FALSE(first.scopeWasHeld);
    EXPECT_EQ(rig.counters->releases, 1);
    // The final sample ended the flow stream: reading it to its end returns.
    EXPECT_TRUE(rig.cancellation->payloadFlow()->isFinished());
    ASSERT_TRUE(samples);
    // Draining returns only because the stream was closed; if teardown left it open, this loop
    // could wait forever.
    while (samples->next()) {}
}

// A continued session starts from restored state, so the six new ids go in without a prefill: the
// one-id group as a decode step and the five-id group as one extension. That gives prefills 0,
// decodeSteps 1 and extensions 1, even though just one token is generated.
TEST(V41RunEngine, ContinuedSessionCompletesEachPromptUnitBeforeTheNext) {
    Script script;
    DeepSeekV41PromptSchedule schedule;
    schedule.path = DeepSeekV41PromptSchedule::Continued{10};
    schedule.groups = {{5}, {1, 2, 3, 4, 6}};
    schedule.laterTurns = DeepSeekV41LaterTurnShape::block;
    script.schedule = schedule;
    // The default limit is raised because the 10 restored positions count along with the six new
    // ids.
    script.maximumPositions = 64;
    EngineRig rig(script, {1, 2, 3, 4, 5, 6}, 1);
    const auto words = rig.runToEnd();
    EXPECT_EQ(errorText(rig.endError), "");
    EXPECT_EQ(rig.counters->prefills, 0);
    EXPECT_EQ(rig.counters->decodeSteps, 1);
    EXPECT_EQ(rig.counters->extensions, 1);
    // The token comes from the second group's pass (the scripted second id).
    ASSERT_TRUE(rig.terminalSummary);
    // The first group's pass uses up the scripted id 3, which is discarded because the prompt is
    // not complete yet. Id 4 from the last group is the first real output.
    EXPECT_EQ(rig.terminalSummary->tokenIDs, (std::vector<std::int64_t>{4}));
    EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(),
                        "V4.1 continued: 10 positions restored, then 1 one-id pass and later-turn blocks of 5 ids "
                        "(block)"),
              rig.logs.end());
    // "reading prompt" opens the prompt and each group; before the second group, the first group's
    // last block and then its completion each sent a telemetry value.
    std::vector<std::size_t> reading;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "phase:prefill:reading prompt") reading.push_back(i);
    }
    // Three entries are one for the prompt and one for each of the two groups. The indexes below
    // rely on this count, so it is asserted first.
    ASSERT_EQ(reading.size(), 3u);
    EXPECT_EQ(reading[1], reading[0] + 1) << "no completion before the first group";
    EXPECT_EQ(words[reading[2] - 1], "telemetry");
    EXPECT_EQ(words[reading[2] - 2], "telemetry");
    EXPECT_EQ(words[reading[2] - 3], "phase:prefill:block 2/2");
}

TEST(V41RunEngine, TelemetryFollowsThePassesAndThePrompt) {
    EngineRig rig(Script{});
    auto counters = std::make_shared<v41fakes::Counters>();
    // Adopting a workload directly skips the run, so each telemetry value depends only on the
    // calls made here.
    rig.engine->adoptWorkload(std::make_shared<v41fakes::Workload>(Script{}, counters, nullptr));
    DeepSeekV41Step step;
    step.greedyTokenID = 3;
    step.logits.assign(8, 0.5f);
    step.completedBlocks = 2;

    // Before any token there is no decode time to divide by, so the rates are absent and not 0,
    // while the decode totals are real zeros.
    const RunTelemetry before = rig.engine->makeTelemetry("prefill", std::nullopt, true);
    EXPECT_FALSE(before.tokensPerSecond.has_value());
    EXPECT_FALSE(before.bytesPerToken.has_value());
    EXPECT_FALSE(before.prefillSeconds.has_value());
    EXPECT_EQ(before.decodeSeconds, 0.0);
    EXPECT_EQ(before.decodeTokensCompleted, 0);
    EXPECT_EQ(before.byteAccountingReported, false) << "no read accounting to report";
    EXPECT_FALSE(before.bytesPerSecond.has_value());

    // A replayed prompt names its token in the phase; a full block advances the pass, never past
    // the last.
    rig.engine->setPromptPasses(2, 1, RunReplayProgress{300, 1'200});
    EXPECT_EQ(rig.engine->makeTelemetry("prefill", std::nullopt, false).phase, "prefill, replay token 300 of 1200");
    rig.engine->reportUnitProgress(2, 2);
    EXPECT_EQ(rig.engine->promptPassesCompleted(), 2);
    rig.engine->reportUnitProgress(2, 2);
    EXPECT_EQ(rig.engine->promptPassesCompleted(), 2);
    rig.engine->reportUnitProgress(1, 2);
    EXPECT_EQ(rig.engine->promptPassesCompleted(), 2);
    // Clears the pass count and the replay position, so the token checks below do not carry over
    // the prompt state set above.
    rig.engine->setPromptPasses(0, 0, std::nullopt);

    // The flag marks the prompt's token, whose 0.25 seconds go to prefill. The second token's 0.5
    // seconds are decode time, so the rate is 1 / 0.5 = 2 tokens per second; counting the prompt's
    // token would give a different figure.
    rig.engine->acceptToken(step, true, 0.25);
    step.greedyTokenID = 4;
    rig.engine->acceptToken(step, false, 0.5);
    const RunTelemetry after = rig.engine->makeTelemetry("decode token 2", std::nullopt, true);
    ASSERT_TRUE(after.tokensPerSecond.has_value());
    EXPECT_DOUBLE_EQ(*after.tokensPerSecond, 2.0);
    EXPECT_EQ(after.decodeTokensCompleted, 1);
    EXPECT_EQ(after.prefillSeconds, 0.25);
    EXPECT_EQ(after.decodeSeconds, 0.5);
    EXPECT_EQ(rig.engine->tokenIDs(), (std::vector<std::int64_t>{3, 4}));
}

// An entry is added when the state differs from the last one kept. The repeated nominal is
// dropped, and serious is kept with the time and phase at which it was first seen.
TEST(V41RunEngine, ThermalTrailKeepsChangesOnly) {
    EngineRig rig(Script{});
    rig.engine->recordThermal(ThermalStateName::nominal, "starting", 0);
    rig.engine->recordThermal(ThermalStateName::nominal, "prefill", 1);
    rig.engine->recordThermal(ThermalStateName::serious, "prefill", 2);
    // An unknown state is replaced by a fresh reading before the comparison. As that gives nominal
    // after serious, it counts as a change and becomes the third entry.
    rig.engine->recordThermal(ThermalStateName::unknown, "decode token 2", 3);  // reads nominal now
    const auto& trail = rig.engine->thermalTrail();
    ASSERT_EQ(trail.size(), 3u);
    EXPECT_EQ(trail[1].state, ThermalStateName::serious);
    EXPECT_EQ(trail[1].atSeconds, 2);
    EXPECT_EQ(trail[2].state, ThermalStateName::nominal);
    EXPECT_EQ(trail[2].phase, "decode token 2");
}

TEST(V41RunEngine, TheReadPathLineClaimsNoBypassThatDidNotHappen) {
    struct Case {
        const char* name;
        bool asked;
        WeightReadRoutes routes;
        std::string line;
    };
    // 8,192 bytes print as 8.0 KiB. The dense side stays at zero, so the line has to report both
    // groups even when just one of them read directly.
    WeightReadRoutes direct;
    direct.expert.directReadCount = 2;
    direct.expert.directBytes = 8'192;
    const std::vector<Case> cases{
        {"not asked", false, {}, "read path: page cache"},
        {"asked, none made", true, {}, "read path: page cache (uncached reads were asked for; none was made)"},
        {"asked and made", true, direct,
         "read path: uncached: dense 0 B direct + 0 B dropped, expert 8.0 KiB direct + 0 B dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readPathLine(WeightReadPath{c.asked, c.routes}), c.line);
    }
}

// Decodes the result document, encodes it again and compares it with the original JSON, so a field
// lost or altered in either direction shows. The remaining checks tie the document to the request
// and to the summary for a cancelled run, a single token and a run with decode steps.
TEST(V41RunEngine, RunDocumentsReadBackAsWritten) {
    struct Case {
        const char* name;
        bool cancelFirst;
        std::vector<std::int64_t> prompt;
        std::int64_t newTokens;
        std::string outcome;
        std::vector<std::int64_t> generated;
        // Counts positions that were fed, from 0. Three prompt ids and three new tokens feed 3 + 3
        // - 1 = 5 positions, so the highest is 4; -1 means that none was fed.
        std::int64_t highestPosition;
        bool prepared;
        std::string headlineStart;
    };
    const std::vector<Case> cases{
        {"cancelled before admission",
         true,
         {1, 2, 3},
         3,
         "cancelled",
         {},
         -1,
         false,
         "V4.1 stopped after 0 of 3 tokens, "},
        {"one token", false, {1}, 1, "finished", {3}, 0, true, "1 V4.1 token in "},
        {"three tokens", false, {1, 2, 3}, 3, "finished", {3, 4, 5}, 4, true, "3 V4.1 tokens in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig(Script{}, c.prompt, c.newTokens);
        // Cancelling before the run starts means no workload is prepared, yet a terminal summary
        // and a complete document must still be produced.
        if (c.cancelFirst) rig.cancellation->cancel();
        rig.runToEnd();
        ASSERT_TRUE(rig.terminalSummary);
        const RunSummary& summary = *rig.terminalSummary;
        EXPECT_EQ(summary.headline.rfind(c.headlineStart, 0), 0u) << summary.headline;
        ASSERT_TRUE(summary.resultJSON.has_value());
        const std::string text(summary.resultJSON->begin(), summary.resultJSON->end());
        const DeepSeekV41RunPayload p = decodeDeepSeekV41RunPayload(StrictReader::parse(text));
        EXPECT_EQ(encodeDeepSeekV41RunPayload(p), nlohmann::json::parse(text));
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(p.promptTokenIDs, c.prompt);
        EXPECT_EQ(p.requestedNewTokens, c.newTokens);
        EXPECT_EQ(p.generatedTokenIDs, c.generated);
        // A digest needs at least one set of logits, so the document and the summary must both
        // omit it when nothing was generated.
        EXPECT_EQ(p.logitsSHA256.has_value(), !c.generated.empty());
        EXPECT_EQ(summary.logitsDigest.has_value(), !c.generated.empty());
        EXPECT_EQ(p.decodeTokensCompleted, c.generated.empty() ? 0 : static_cast<std::int64_t>(c.generated.size()) - 1);
        // A rate needs one decoded token and a nonzero duration. The scripted passes can be faster
        // than the clock resolves, so the time is part of the condition.
        EXPECT_EQ(p.tokensPerSecond.has_value(), c.generated.size() >= 2 && p.decodeSeconds > 0);
        EXPECT_EQ(p.passSeconds.size(), c.generated.size());
        EXPECT_EQ(p.referenceComparison.highestPositionReached, c.highestPosition);
        EXPECT_FALSE(p.referenceComparison.beyondComparedRange);
        EXPECT_EQ(p.teardown.workloadWasPrepared, c.prepared);
        // Holds for the cancelled case as well, where nothing was prepared and so nothing remains
        // to be released.
        EXPECT_TRUE(p.teardown.workloadReleased);
        EXPECT_EQ(p.hostRetainedMemory.has_value(), c.prepared);
        EXPECT_FALSE(p.session.has_value()) << "a run without session options keeps no session account";
        EXPECT_EQ(p.inferenceRepository, "deepseek-ai/DeepSeek-V4.1-Flash");
        EXPECT_EQ(p.declaredBudgetBytes, budget);
        EXPECT_TRUE(p.budgetRespected);
        // The entry footprint is taken during preparation, so a run cancelled before that records
        // 0 and not a measured value.
        EXPECT_EQ(p.entryFootprintBytes, c.prepared ? entryFootprint : 0);
        EXPECT_EQ(summary.lines.back(), "teardown: workload released before terminal event");
    }
}

TEST(V41RunEngine, ARunDocumentCarriesTheSessionItsWorkloadKept) {
    const std::vector<std::int64_t> prompt{1, 2, 3, 4, 5, 6};
    // This text is also spliced into a golden JSON string below, so it must not contain quotes or
    // backslashes that would need escaping.
    const std::string notRestored =
        "the session state was not restored: V4.1 session state refused at magic: this is not a V4.1 session "
        "state file";
    struct Case {
        std::string name;
        DeepSeekV41PromptSchedule schedule;
        bool cancelFirst;
        // The run document's "session" member; empty: the key is absent.
        std::string golden;
    };
    // The later turn {3, 6} is a half-open range, which becomes start 3 and 3 tokens. With three
    // positions restored, it is the only prompt pass. Without them the first block covers
    // positions 0 and 1, position 2 goes alone and the range follows, which makes three passes.
    const std::vector<Case> cases{
        {"continued: three positions reused, three new ids as one block",
         DeepSeekV41PromptSchedule::make(prompt, 2, std::vector<std::int64_t>{1, 2, 3}, 2, std::nullopt,
                                         DeepSeekV41LaterTurnShape::block, {{3, 6}}),
         false, R"({
            "restoredFrom": "/Sessions/turn.v41session",
            "path": "continued",
            "reusedPositions": 3,
            "newTokens": 3,
            "laterTurns": "block",
            "laterBlocks": [{"start": 3, "tokens": 3}],
            "promptPasses": 1,
            "restoreSeconds": 0.0625})"},
        {"not restored: the first turn and the later ids replayed, the reader's reason kept",
         DeepSeekV41PromptSchedule::make(prompt, 2, std::nullopt, 0, notRestored, DeepSeekV41LaterTurnShape::block,
                                         {{3, 6}}),
         false,
         R"({
            "restoredFrom": "/Sessions/turn.v41session",
            "path": "replayed",
            "firstBlockTokens": 2,
            "replayedPasses": 2,
            "laterTurns": "block",
            "laterBlocks": [{"start": 3, "tokens": 3}],
            "promptPasses": 3,
            "fallbackReason": ")" +
             notRestored + R"(",
            "restoreSeconds": 0.0625})"},
        {"cancelled before admission: no workload, no session",
         DeepSeekV41PromptSchedule::make(prompt, 2, std::nullopt, 0, std::nullopt, DeepSeekV41LaterTurnShape::block,
                                         {{3, 6}}),
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.schedule = c.schedule;
        DeepSeekV41SessionRecord account;
        account.restoredFrom = "/Sessions/turn.v41session";
        // 0.0625 is 1/16 and exact in binary, so the value survives the JSON round trip and can be
        // compared for equality.
        account.restoreSeconds = 0.0625;
        // The account supplies the file and restore time, while the golden's path, block and pass
        // members follow from the schedule, so the document has to merge the two.
        script.sessionAccount = account;
        EngineRig rig(script, prompt, 1);
        if (c.cancelFirst) rig.cancellation->cancel();
        rig.runToEnd();
        ASSERT_TRUE(rig.terminalSummary);
        ASSERT_TRUE(rig.terminalSummary->resultJSON.has_value());
        const std::string text(rig.terminalSummary->resultJSON->begin(), rig.terminalSummary->resultJSON->end());
        const nlohmann::json document = nlohmann::json::parse(text);
        const DeepSeekV41RunPayload p = decodeDeepSeekV41RunPayload(StrictReader::parse(text));
        EXPECT_EQ(encodeDeepSeekV41RunPayload(p), document);
        if (c.golden.empty()) {
            // The key must be absent, not null or empty: with no workload prepared there is no
            // account to write. The other checks need a session, so the case ends here.
            EXPECT_FALSE(document.contains("session"));
            continue;
        }
        EXPECT_EQ(errorText(rig.endError), "");
        ASSERT_TRUE(document.contains("session"));
        EXPECT_EQ(document.at("session"), nlohmann::json::parse(c.golden));
        ASSERT_TRUE(p.session.has_value());
        // The decoded session is encoded again and held against the same golden, so reading and
        // writing are both tied to the expected members.
        EXPECT_EQ(nlohmann::json(*p.session), nlohmann::json::parse(c.golden));
    }
}

}  // namespace
}  // namespace corvane
