// The trace lines the run controller writes into a real recorder: start, accepted, token, pass,
// telemetry sample and the end line of every outcome.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/testing/ScriptedRunner.hpp"
#include "run-control/testing/TraceFileLines.hpp"

namespace corvane {
namespace {

using testing_support::ScriptedRunner;

// One fixed instant feeds the recorder, the start line and the direct runTraceEndLine calls, so
// these inputs do not vary with the wall clock.
const SystemTime controllerTraceStart{std::chrono::seconds{1'772'357'400}};
// The parse result is dereferenced unchecked during static initialisation, so the literal has to
// stay a well-formed UUID.
const Uuid controllerTraceConversation = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Drives a controller by hand: start() opens a trace, the script feeds events, pumping main lets
// the controller handle them, and lines() reads the file back. Members are built in declaration
// order, so main must stay ahead of the controller that is created from it. Destruction runs
// backwards, so the folder goes last.
struct TracedRun {
    TemporaryFolder folder{"corvane-controller-traces-"};
    ManualMainExecutor main;
    std::shared_ptr<RunController> controller = RunController::create(main);
    ScriptedRunner script;
    std::shared_ptr<RunTraceRecorder> recorder;

    void start(bool recordsTokenIDs = false) {
        RunTraceRecorder::Options options;
        // With scheduling off the recorder still reports a running heartbeat during a run, but the
        // exact lists of line kinds below leave no room for a timed line.
        options.schedulesHeartbeat = false;
        recorder = RunTraceRecorder::make(folder.path() + "/RunTraces", controllerTraceConversation,
                                          controllerTraceStart, recordsTokenIDs, options);
        // A failure returns from start() before the controller is started; it does not end the
        // calling test.
        ASSERT_TRUE(recorder);
        RunController::Start start;
        start.request.model = ModelID{"kimi-k3"};
        start.request.memoryBudgetBytes = 6'000'000'000;
        // The recorder is shared with the controller. The fixture keeps its own pointer because
        // the controller lets go of the trace when the run ends, and the file is read after that.
        start.trace = recorder;
        RunTraceRecorder::Start line;
        line.at = controllerTraceStart;
        line.model = "kimi-k3";
        line.declaredBudgetBytes = 6'000'000'000;
        start.startLine = line;
        controller->start(script, std::move(start));
    }
    // Waits for pending writes before parsing; reading straight away could miss the last lines.
    std::vector<nlohmann::json> lines() {
        recorder->waitUntilWritten();
        return testing_support::traceFileLines(recorder->path());
    }
    // Uses EXPECT because ASSERT macros need a void function. An empty file gives a null JSON
    // value, since back() on an empty vector is undefined.
    nlohmann::json endLine() {
        const auto all = lines();
        EXPECT_FALSE(all.empty());
        return all.empty() ? nlohmann::json() : all.back();
    }
    // The event must be one that ends the run, such as Finished or Cancelled; with any other the
    // state stays live and the pump condition is not met.
    void finishWith(RunEvent event) {
        script.events().yield(std::move(event));
        ASSERT_TRUE(main.pumpUntil([&] { return !controller->snapshot().state.isLive(); }));
    }
};

RunTelemetry controllerTraceTelemetry() {
    RunTelemetry telemetry;
    telemetry.elapsed = 1.25;
    telemetry.phase = "decode 1";
    telemetry.footprintBytes = 5'000'000'000;
    // The entry footprint is above the current 5'000'000'000, and the finished-run test expects
    // budgetedFootprintBytes to be 0 rather than minus 1'000'000'000.
    telemetry.setEntryFootprintBytes(6'000'000'000);
    telemetry.peakFootprintBytes = 5'500'000'000;
    telemetry.declaredBudgetBytes = 6'000'000'000;
    telemetry.bytes = ByteAccounting{800, std::nullopt, std::nullopt};
    telemetry.thermalState = ThermalStateName::nominal;
    return telemetry;
}

RunEvent controllerTraceToken(std::int64_t index, std::int64_t id) {
    TokenEvent token;
    token.index = index;
    token.tokenID = id;
    token.secondsSincePreviousToken = 0.5;
    return RunEvent{RunEvent::Token{token}};
}

// The respected flag is set apart from the figures: the peak of 7'000'000'000 is over the declared
// 6'000'000'000 even when the flag is true. The cancelled case uses this to show that the end line
// takes the flag and does not work out its own verdict.
RunSummary controllerTraceSummary(std::vector<std::int64_t> ids, bool respected) {
    RunSummary summary;
    summary.tokenIDs = std::move(ids);
    summary.wallSeconds = 3;
    summary.budgetRespected = respected;
    summary.peakFootprintBytes = 7'000'000'000;
    summary.finalTelemetry = controllerTraceTelemetry();
    RunLogitsDigest digest;
    digest.tokenIndex = 0;
    digest.hex = std::string(64, 'e');
    summary.logitsDigest = digest;
    return summary;
}

TEST(RunControllerTrace, AFinishedRunWritesEveryLineKind) {
    TracedRun run;
    run.start();
    EXPECT_TRUE(run.recorder->isHeartbeatRunning());
    EXPECT_EQ(run.recorder->basis().declaredBudgetBytes, 6'000'000'000u);
    auto events = run.script.events();
    RunAcceptance acceptance;
    acceptance.declaredBudgetBytes = 6'000'000'000;
    acceptance.effectiveKnobs.queueDepth = 2;
    events.yield(RunEvent{RunEvent::Accepted{acceptance}});
    // A phase gets no line of its own. Its detail "block 3/61" comes back as block 3 and
    // blockCount 61 in the next sample, so it has to be sent before the telemetry.
    RunPhase phase;
    phase.name = "decode";
    phase.detail = "block 3/61";
    events.yield(RunEvent{RunEvent::Phase{phase}});
    events.yield(controllerTraceToken(0, 11));
    events.yield(RunEvent{RunEvent::Telemetry{controllerTraceTelemetry()}});
    events.yield(RunEvent{RunEvent::PhaseSummary{RunPhaseSummary(RunPassKind::decode, 0, 1, 0.5, {})}});
    run.finishWith(RunEvent{RunEvent::Finished{controllerTraceSummary({11, 12}, false)}});
    EXPECT_FALSE(run.controller->trace());
    EXPECT_FALSE(run.recorder->isHeartbeatRunning());
    const auto lines = run.lines();
    std::vector<std::string> kinds;
    for (const auto& line : lines) kinds.push_back(line["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "accepted", "token", "sample", "pass", "end"}));
    // The comparison is exact, so knobs left unset in the acceptance must be absent from the line,
    // not written as null.
    EXPECT_EQ(lines[1]["knobs"], (nlohmann::json{{"queueDepth", 2}}));
    // Token IDs were not asked for in start(), so both the token line and the end line omit them;
    // only their digest is kept.
    EXPECT_FALSE(lines[2].contains("id"));
    EXPECT_EQ(lines[3]["source"], "telemetry");
    EXPECT_EQ(lines[3]["block"], 3);
    EXPECT_EQ(lines[3]["blockCount"], 61);
    EXPECT_EQ(lines[3]["budgetedFootprintBytes"], 0);
    EXPECT_EQ(lines[3]["stage"], "unknown");
    EXPECT_EQ(lines[3]["tokens"], 1);
    const auto& end = lines.back();
    EXPECT_EQ(end["outcome"], "finished");
    EXPECT_EQ(end["budgetRespected"], false);
    // The count follows the single Token event received, while the digest below covers both IDs of
    // the summary, 11 and 12.
    EXPECT_EQ(end["tokens"], 1);
    EXPECT_EQ(end["tokenIDsSHA256"], tokenIDsDigest({11, 12}));
    EXPECT_FALSE(end.contains("tokenIDs"));
    EXPECT_FALSE(end.contains("namedError"));
    EXPECT_EQ(end["logitsDigest"], std::string(64, 'e'));
    // One token per 0.5 seconds gives 2.0; dividing by the 3 wall seconds would not. The elapsed
    // value below is the summary's wallSeconds, not the telemetry's 1.25.
    EXPECT_EQ(end["tokensPerSecond"], 2.0);
    EXPECT_EQ(end["elapsed"], 3.0);
}

// Each block builds its own TracedRun, so every outcome has a fresh controller and folder.
TEST(RunControllerTrace, TheEndLineOfEveryOutcome) {
    {
        TracedRun run;
        run.start(true);
        run.script.events().yield(controllerTraceToken(0, 11));
        run.finishWith(RunEvent{RunEvent::Cancelled{controllerTraceSummary({11}, true)}});
        const auto end = run.endLine();
        EXPECT_EQ(end["outcome"], "cancelled");
        EXPECT_EQ(end["tokenIDs"], (nlohmann::json{11}));
        EXPECT_EQ(end["budgetRespected"], true);
        EXPECT_EQ(run.lines()[1]["id"], 11);
    }
    {
        TracedRun run;
        run.start();
        // The stream ends with an error instead of a final event, so there is no summary: the
        // error's text becomes namedError and the budget verdict is left out.
        run.script.events().finish(std::make_exception_ptr(RunError(RunError::Underlying{"disk gone"})));
        ASSERT_TRUE(run.main.pumpUntil([&] { return !run.controller->snapshot().state.isLive(); }));
        const auto end = run.endLine();
        EXPECT_EQ(end["outcome"], "halted");
        EXPECT_EQ(end["namedError"], "disk gone");
        EXPECT_FALSE(end.contains("budgetRespected"));
    }
    {
        TracedRun run;
        // Must be set before start(), because the refusal happens inside that call; the end line
        // is there without any pumping.
        run.script.validateError = std::make_exception_ptr(RunError(RunError::Underlying{"no such model"}));
        run.start();
        const auto lines = run.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0]["kind"], "start");
        EXPECT_EQ(lines[1]["outcome"], "refused");
        EXPECT_EQ(lines[1]["namedError"], "no such model");
        EXPECT_EQ(lines[1]["tokens"], 0);
        EXPECT_FALSE(lines[1].contains("peakFootprintBytes"));
        EXPECT_FALSE(lines[1].contains("budgetRespected"));
    }
    {
        TracedRun run;
        run.start();
        // Keeps the first recorder, since the second start() replaces run.recorder and lines()
        // would then read the new trace.
        const auto first = run.recorder;
        run.script.events().yield(controllerTraceToken(0, 11));
        // The token has to reach the snapshot before the restart, because the abandoned run's
        // digest is expected to cover ID 11.
        ASSERT_TRUE(run.main.pumpUntil([&] { return run.controller->snapshot().tokens.size() == 1; }));
        run.start();
        first->waitUntilWritten();
        const auto lines = testing_support::traceFileLines(first->path());
        EXPECT_EQ(lines.back()["outcome"], "abandoned");
        EXPECT_EQ(lines.back()["tokenIDsSHA256"], tokenIDsDigest({11}));
    }
    {
        TracedRun run;
        run.start();
        // The stream closes with neither a final event nor an error, which counts as incomplete
        // rather than halted.
        run.script.dropProducers();
        ASSERT_TRUE(run.main.pumpUntil([&] { return !run.controller->snapshot().state.isLive(); }));
        EXPECT_EQ(run.endLine()["outcome"], "incomplete");
    }
    {
        TracedRun run;
        run.start();
        run.controller->reset();
        EXPECT_EQ(run.endLine()["outcome"], "abandoned");
    }
}

TEST(RunControllerTrace, ATelemetryValueThatCannotBeEncodedLosesOnlyItsSample) {
    TracedRun run;
    run.start();
    RunTelemetry broken = controllerTraceTelemetry();
    // JSON has no NaN, so this one sample cannot be written. The summary sent later carries fresh,
    // valid telemetry, which keeps the end line encodable.
    broken.elapsed = std::numeric_limits<double>::quiet_NaN();
    run.script.events().yield(RunEvent{RunEvent::Telemetry{broken}});
    run.script.events().yield(controllerTraceToken(0, 11));
    run.finishWith(RunEvent{RunEvent::Finished{controllerTraceSummary({11}, true)}});
    std::vector<std::string> kinds;
    for (const auto& line : run.lines()) kinds.push_back(line["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "token", "end"}));
}

// A missing recorder must not stop the run: the start line is dropped and the state is still
// Running.
TEST(RunControllerTrace, AStartLineWithoutARecorderIsNotWritten) {
    ManualMainExecutor main;
    auto controller = RunController::create(main);
    ScriptedRunner script;
    RunController::Start start;
    start.request.model = ModelID{"kimi-k3"};
    start.startLine = RunTraceRecorder::Start{};
    controller->start(script, std::move(start));
    EXPECT_FALSE(controller->trace());
    EXPECT_TRUE(controller->snapshot().state.is<RunSnapshot::State::Running>());
}

TEST(RunControllerTrace, AnEndLineWithoutTelemetryHasNoBudgetVerdict) {
    RunSnapshot snapshot;
    snapshot.state = RunSnapshot::State::running();
    const RunTraceEnd end = runTraceEndLine(snapshot, false, false, controllerTraceStart);
    EXPECT_EQ(end.outcome, RunTraceOutcome::incomplete);
    // Checks that no verdict is present at all, although budgetBreached is false. Once telemetry
    // is set, the verdict is the opposite of budgetBreached.
    EXPECT_FALSE(end.budgetRespected);
    snapshot.telemetry = controllerTraceTelemetry();
    snapshot.budgetBreached = true;
    EXPECT_EQ(runTraceEndLine(snapshot, true, false, controllerTraceStart).budgetRespected, false);
    snapshot.budgetBreached = false;
    EXPECT_EQ(runTraceEndLine(snapshot, true, false, controllerTraceStart).budgetRespected, true);
    // The same running snapshot was incomplete with false as second argument; true turns it into
    // abandoned.
    EXPECT_EQ(runTraceEndLine(snapshot, true, false, controllerTraceStart).outcome, RunTraceOutcome::abandoned);
}

}  // namespace
}  // namespace corvane
