// The run controller over a scripted runner whose streams the test feeds, with the main executor
// pumped by the test: states, refusals, stop, reset, tear-down, the run's end, and misbehaving runs.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"
#include "run-control/testing/ScriptedRunner.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

using testing_support::PlainScriptedRunner;
using testing_support::ScriptedRunner;

RunRequest controllerRequest() {
    RunRequest request;
    request.model = ModelID{"kimi-k3"};
    request.memoryBudgetBytes = 8'000'000'000;
    request.maximumNewTokens = 8;
    request.knobs.queueDepth = 3;
    request.prompt = Prompt::tokenIDs({1, 2, 3});
    return request;
}

RunController::Start controllerStart() {
    RunController::Start start;
    start.request = controllerRequest();
    return start;
}

RunEvent controllerToken(std::int64_t index, std::int64_t id, double seconds = 0.1) {
    TokenEvent token;
    token.index = index;
    token.tokenID = id;
    token.text = "t";
    token.secondsSincePreviousToken = seconds;
    return RunEvent{RunEvent::Token{token}};
}

RunTelemetry controllerTelemetry(std::uint64_t peak, std::uint64_t declared) {
    RunTelemetry telemetry;
    telemetry.elapsed = 1.5;
    telemetry.phase = "decode";
    telemetry.peakFootprintBytes = peak;
    telemetry.declaredBudgetBytes = declared;
    telemetry.bytes = ByteAccounting{4096, std::nullopt, std::nullopt};
    return telemetry;
}

RunSummary controllerSummary(std::vector<std::int64_t> ids, bool budgetRespected = true) {
    RunSummary summary;
    summary.tokenIDs = std::move(ids);
    summary.wallSeconds = 2.5;
    summary.budgetRespected = budgetRespected;
    summary.peakFootprintBytes = 9'000'000'000;
    summary.finalTelemetry = controllerTelemetry(100, 8'000'000'000);
    summary.thermalTrail = {ThermalTransition{ThermalStateName::fair, 1.0, "decode"}};
    return summary;
}

RunLogitsDigest controllerDigest(std::int64_t index, char digit = 'a') {
    RunLogitsDigest digest;
    digest.tokenIndex = index;
    digest.hex = std::string(64, digit);
    return digest;
}

struct ControllerFixture {
    ManualMainExecutor main;
    std::shared_ptr<RunController> controller = RunController::create(main);
    ScriptedRunner script;
    std::vector<RunSnapshot> ended;

    ControllerFixture() {
        controller->setOnTurnEnded([this](const RunSnapshot& snapshot) { ended.push_back(snapshot); });
    }

    void start(RunController::Start start = {}) {
        if (start.request.model.rawValue.empty()) start.request = controllerRequest();
        controller->start(script, std::move(start));
    }
    void yield(RunEvent event) { script.events().yield(std::move(event)); }
    bool pumpUntilState(bool (*done)(const RunSnapshot::State&)) {
        return main.pumpUntil([&] { return done(controller->snapshot().state); });
    }
    bool pumpUntilEnded() {
        return main.pumpUntil([&] { return !controller->snapshot().state.isLive(); });
    }
    bool pumpUntilTokens(std::size_t count) {
        return main.pumpUntil([&] { return controller->snapshot().tokens.size() >= count; });
    }
};

TEST(RunControllerStates, AFinishedRunGoesRunningThenFinishedAndEndsTheTurnOnce) {
    ControllerFixture f;
    f.start();
    EXPECT_TRUE(f.controller->snapshot().state.is<RunSnapshot::State::Running>());
    EXPECT_TRUE(f.controller->snapshot().startedAt.has_value());
    EXPECT_EQ(f.controller->statedBudgetBytes(), 8'000'000'000u);
    EXPECT_EQ(f.controller->statedKnobs().queueDepth, 3);
    EXPECT_TRUE(f.controller->session().has_value());
    EXPECT_TRUE(f.controller->eventTask());

    RunAcceptance acceptance;
    acceptance.handle = f.script.handle();
    acceptance.declaredBudgetBytes = 8'000'000'000;
    f.yield(RunEvent{RunEvent::Accepted{acceptance}});
    f.yield(controllerToken(0, 5));
    f.yield(RunEvent{RunEvent::Log{"a line"}});
    RunSummary summary = controllerSummary({5});
    summary.text = "five";
    f.yield(RunEvent{RunEvent::Finished{summary}});
    ASSERT_TRUE(f.pumpUntilEnded());
    const RunSnapshot& snapshot = f.controller->snapshot();
    EXPECT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>());
    EXPECT_EQ(snapshot.log, (std::vector<std::string>{"accepted, budget 8.00 GB", "a line"}));
    EXPECT_EQ(snapshot.generatedText, "five");
    EXPECT_EQ(snapshot.elapsed, 2.5);
    EXPECT_EQ(snapshot.thermalTrail.size(), 1u);
    EXPECT_FALSE(snapshot.fault.has_value());
    EXPECT_FALSE(f.controller->session().has_value());
    EXPECT_FALSE(f.controller->eventTask());
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.ended[0], snapshot);
}

TEST(RunControllerStates, ACancelledRunKeepsItsThermalTrailAndBudgetVerdictOut) {
    ControllerFixture f;
    f.start();
    f.yield(controllerToken(0, 5));
    f.yield(RunEvent{RunEvent::Cancelled{controllerSummary({5}, false)}});
    ASSERT_TRUE(f.pumpUntilEnded());
    EXPECT_TRUE(f.controller->snapshot().state.is<RunSnapshot::State::Cancelled>());
    EXPECT_TRUE(f.controller->snapshot().thermalTrail.empty());
    EXPECT_FALSE(f.controller->snapshot().fault.has_value());
    EXPECT_FALSE(f.controller->snapshot().budgetBreached);
    EXPECT_FALSE(f.controller->snapshot().generatedText.has_value());
    EXPECT_EQ(f.ended.size(), 1u);
}

TEST(RunControllerStates, AFinishedRunOverItsBudgetRecordsTheFaultButStaysFinished) {
    ControllerFixture f;
    f.start();
    f.yield(RunEvent{RunEvent::Finished{controllerSummary({5, 6, 7}, false)}});
    ASSERT_TRUE(f.pumpUntilEnded());
    const RunSnapshot& snapshot = f.controller->snapshot();
    EXPECT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>());
    EXPECT_TRUE(snapshot.budgetBreached);
    ASSERT_TRUE(snapshot.fault.has_value());
    EXPECT_EQ(snapshot.fault->kind, (RunFault::Kind{RunFault::Kind::BudgetExceeded{9'000'000'000, 8'000'000'000}}));
    EXPECT_EQ(snapshot.fault->tokensCompleted, 3);
    EXPECT_EQ(snapshot.fault->bytesReadSoFar, 4096);
}

TEST(RunControllerStates, TelemetryBreachesTheBudgetOnlyAboveIt) {
    ControllerFixture f;
    f.start();
    f.yield(RunEvent{RunEvent::Telemetry{controllerTelemetry(1000, 1000)}});
    f.yield(controllerToken(0, 1));
    ASSERT_TRUE(f.pumpUntilTokens(1));
    EXPECT_FALSE(f.controller->snapshot().budgetBreached);
    EXPECT_EQ(f.controller->snapshot().elapsed, 1.5);
    f.yield(RunEvent{RunEvent::Telemetry{controllerTelemetry(1001, 1000)}});
    f.yield(RunEvent{RunEvent::Telemetry{controllerTelemetry(10, 1000)}});
    f.yield(controllerToken(1, 2));
    ASSERT_TRUE(f.pumpUntilTokens(2));
    EXPECT_TRUE(f.controller->snapshot().budgetBreached);
}

TEST(RunControllerStates, AFailedStreamHaltsWithTheFaultOfItsError) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        RunFault::Kind kind;
        std::string lastLog;
    };
    const StorageCoreError posix = StorageCoreError::posix("pread", "/m/a.bin", EIO);
    const StorageCoreError shortRead = StorageCoreError::shortTransfer("pread", "/m/a.bin", 64, 4096, 1024);
    const StorageCoreError invalid = StorageCoreError::invalidArgument("odd");
    const StorageCoreError environment = StorageCoreError::environmentUnavailable("no clock");
    const RunError runError(RunError::BudgetExceeded{5, 4});
    for (const Case& c : {
             Case{"storage POSIX at the last done layer", std::make_exception_ptr(posix),
                  RunFault::Kind{RunFault::Kind::StoragePOSIX{"pread", "/m/a.bin", EIO, 4}}, posix.what()},
             Case{"short read", std::make_exception_ptr(shortRead),
                  RunFault::Kind{RunFault::Kind::ShortRead{"pread", "/m/a.bin", 64, 4096, 1024}}, shortRead.what()},
             Case{"invalid argument", std::make_exception_ptr(invalid),
                  RunFault::Kind{RunFault::Kind::StorageInvalidArgument{"odd"}}, invalid.what()},
             Case{"environment", std::make_exception_ptr(environment),
                  RunFault::Kind{RunFault::Kind::StorageEnvironmentUnavailable{"no clock"}}, environment.what()},
             Case{"run error", std::make_exception_ptr(runError),
                  RunFault::Kind{RunFault::Kind::RunnerRefused{runError}}, runError.description()},
             Case{"foreign error", std::make_exception_ptr(std::logic_error("odd state")),
                  RunFault::Kind{RunFault::Kind::RunnerRefused{RunError(RunError::Underlying{"odd state"})}},
                  "odd state"},
             Case{"not an exception at all", std::make_exception_ptr(42),
                  RunFault::Kind{RunFault::Kind::RunnerRefused{RunError(RunError::Underlying{"unknown error"})}},
                  "unknown error"},
         }) {
        ControllerFixture f;
        RunController::Start start;
        start.layerCount = 10;
        f.start(std::move(start));
        RunPhase phase;
        phase.generationStage = RunGenerationStage::prefill;
        phase.fraction = 0.5;
        f.yield(RunEvent{RunEvent::Phase{phase}});
        f.yield(controllerToken(0, 9));
        f.script.events().finish(c.error);
        ASSERT_TRUE(f.pumpUntilEnded()) << c.name;
        const RunSnapshot& snapshot = f.controller->snapshot();
        ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Halted>()) << c.name;
        EXPECT_EQ(snapshot.fault->kind, c.kind) << c.name;
        EXPECT_EQ(snapshot.state.as<RunSnapshot::State::Halted>()->fault, *snapshot.fault) << c.name;
        EXPECT_EQ(snapshot.fault->tokensCompleted, 1) << c.name;
        EXPECT_EQ(snapshot.log.back(), c.lastLog) << c.name;
        EXPECT_EQ(f.ended.size(), 1u) << c.name;
        EXPECT_FALSE(f.controller->session().has_value()) << c.name;
    }
}

TEST(RunControllerStates, APOSIXFailureBeforeAnyDoneLayerIsAtLayerZero) {
    ControllerFixture f;
    RunController::Start start;
    start.layerCount = 4;
    f.start(std::move(start));
    f.script.events().finish(std::make_exception_ptr(StorageCoreError::posix("pread", "/m", EIO)));
    ASSERT_TRUE(f.pumpUntilEnded());
    EXPECT_EQ(f.controller->snapshot().fault->kind.as<RunFault::Kind::StoragePOSIX>()->layer, 0);
}

TEST(RunControllerStates, AStreamThatStopsWithoutAnEndHaltsInsteadOfRunningForGood) {
    ControllerFixture f;
    f.start();
    f.yield(controllerToken(0, 5));
    f.script.dropProducers();
    ASSERT_TRUE(f.pumpUntilEnded());
    const RunSnapshot& snapshot = f.controller->snapshot();
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Halted>());
    EXPECT_EQ(faultMessage(snapshot.fault->kind), "the run ended without a finished or cancelled event");
    EXPECT_EQ(snapshot.tokens.size(), 1u);
    EXPECT_EQ(f.ended.size(), 1u);
    // The composer is free again: a new run starts.
    f.start();
    EXPECT_TRUE(f.controller->snapshot().state.is<RunSnapshot::State::Running>());
}

TEST(RunControllerStates, EventsAfterTheEndAreAppliedButTheRunEndsOnce) {
    ControllerFixture f;
    f.start();
    f.yield(RunEvent{RunEvent::Finished{controllerSummary({5})}});
    f.yield(RunEvent{RunEvent::Log{"late"}});
    f.yield(RunEvent{RunEvent::Cancelled{controllerSummary({5})}});
    f.yield(RunEvent{RunEvent::Finished{controllerSummary({5, 6})}});
    f.script.events().finish(std::make_exception_ptr(std::runtime_error("after the end")));
    ASSERT_TRUE(f.main.pumpUntil([&] { return !f.controller->snapshot().log.empty(); }));
    // Let the stream's end arrive too.
    f.main.pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(f.controller->snapshot().state.is<RunSnapshot::State::Finished>());
    EXPECT_EQ(f.controller->snapshot().summary->tokenIDs, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(f.controller->snapshot().log, (std::vector<std::string>{"late"}));
    EXPECT_EQ(f.ended.size(), 1u);
}

// A refusal: the error validate or start throws, the state's run error and the log it leaves.
struct ControllerRefusalCase {
    const char* name;
    std::exception_ptr error;
    RunError state;
    std::vector<std::string> log;
};

TEST(RunControllerRefusal, ValidationRefusalLogsItAndReleasesTheScope) {
    TemporaryFolder folder;
    using Case = ControllerRefusalCase;
    const RunError tooMany(RunError::TooManyTokens{9, 8, ModelID{"kimi-k3"}});
    const StorageCoreError storage = StorageCoreError::environmentUnavailable("no page size");
    for (const Case& c : {
             Case{"run error", std::make_exception_ptr(tooMany), tooMany, {tooMany.description()}},
             Case{"storage error",
                  std::make_exception_ptr(storage),
                  RunError(RunError::Underlying{storage.what()}),
                  {storage.what()}},
             Case{"other error",
                  std::make_exception_ptr(std::runtime_error("odd")),
                  RunError(RunError::Underlying{"odd"}),
                  {}},
         }) {
        ControllerFixture f;
        f.script.validateError = c.error;
        auto caseScope =
            std::make_shared<StorageScope>(folder.path(), std::make_shared<SystemSecurityScopedURLCoding>());
        RunController::Start start;
        start.request = controllerRequest();
        start.request.artifact.scope = caseScope;
        f.start(std::move(start));
        const RunSnapshot& snapshot = f.controller->snapshot();
        ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Refused>()) << c.name;
        EXPECT_EQ(snapshot.state.as<RunSnapshot::State::Refused>()->error, c.state) << c.name;
        EXPECT_EQ(snapshot.log, c.log) << c.name;
        EXPECT_FALSE(f.controller->statedBudgetBytes()) << c.name;
        EXPECT_EQ(f.controller->statedKnobs(), RunKnobs{}) << c.name;
        EXPECT_TRUE(caseScope->isReleased()) << c.name;
        EXPECT_FALSE(f.controller->session()) << c.name;
        EXPECT_FALSE(f.controller->eventTask()) << c.name;
        EXPECT_EQ(f.script.startCalls, 0) << c.name;
        EXPECT_EQ(f.main.drain(), 0) << c.name;
        EXPECT_TRUE(f.ended.empty()) << c.name;
    }
}

TEST(RunControllerRefusal, StartRefusalLogsOnlyAStorageError) {
    using Case = ControllerRefusalCase;
    const RunError unavailable(RunError::RunnerUnavailable{ModelID{"kimi-k3"}, "no"});
    const StorageCoreError storage = StorageCoreError::posix("open", "/m", ENOENT);
    for (const Case& c : {
             Case{"run error", std::make_exception_ptr(unavailable), unavailable, {}},
             Case{"storage error",
                  std::make_exception_ptr(storage),
                  RunError(RunError::Underlying{storage.what()}),
                  {storage.what()}},
             Case{"other error",
                  std::make_exception_ptr(std::runtime_error("odd")),
                  RunError(RunError::Underlying{"odd"}),
                  {}},
         }) {
        ControllerFixture f;
        f.script.startError = c.error;
        f.start();
        const RunSnapshot& snapshot = f.controller->snapshot();
        ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Refused>()) << c.name;
        EXPECT_EQ(snapshot.state.as<RunSnapshot::State::Refused>()->error, c.state) << c.name;
        EXPECT_EQ(snapshot.log, c.log) << c.name;
        EXPECT_EQ(f.controller->statedBudgetBytes(), 8'000'000'000u) << c.name;
        EXPECT_EQ(f.controller->statedKnobs().queueDepth, 3) << c.name;
        EXPECT_TRUE(f.ended.empty()) << c.name;
    }
}

TEST(RunControllerStart, TheLadderHasOnePendingCellPerLayer) {
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{4}}) {
        ControllerFixture f;
        RunController::Start start;
        start.layerCount = count;
        start.layerStoredBytes = 7;
        start.layerWidenedBytes = 9;
        start.linkCeilingBytesPerSecond = 1e9;
        f.start(std::move(start));
        const auto& ladder = f.controller->snapshot().ladder;
        ASSERT_EQ(static_cast<std::int64_t>(ladder.size()), std::max<std::int64_t>(0, count));
        for (std::size_t index = 0; index < ladder.size(); ++index) {
            EXPECT_EQ(ladder[index], (LayerCell{static_cast<std::int64_t>(index), LayerCell::Status::pending, 7, 9,
                                                std::nullopt, false}));
        }
        EXPECT_EQ(f.controller->snapshot().linkCeilingBytesPerSecond, 1e9);
    }
}

TEST(RunControllerStop, OnlyALiveRunIsAskedOnceToStop) {
    ControllerFixture f;
    f.controller->stop();
    EXPECT_FALSE(f.controller->isStopping());
    f.start();
    f.controller->stop();
    f.controller->stop();
    EXPECT_TRUE(f.controller->isStopping());
    EXPECT_EQ(f.script.cancelCount(), 1);
    f.yield(RunEvent{RunEvent::Cancelled{controllerSummary({})}});
    ASSERT_TRUE(f.pumpUntilEnded());
    EXPECT_FALSE(f.controller->isStopping());
    f.controller->stop();
    EXPECT_EQ(f.script.cancelCount(), 1);

    ControllerFixture refused;
    refused.script.validateError = std::make_exception_ptr(RunError(RunError::Cancelled{}));
    refused.start();
    refused.controller->stop();
    EXPECT_FALSE(refused.controller->isStopping());
}

TEST(RunControllerReset, ResetDuringARunCancelsItAndReturnsToTheEmptySnapshot) {
    ControllerFixture f;
    RunController::Start start;
    start.previousDigest = std::string(64, 'b');
    f.start(std::move(start));
    f.yield(controllerToken(0, 5));
    ASSERT_TRUE(f.pumpUntilTokens(1));
    f.controller->reset();
    EXPECT_EQ(f.script.cancelCount(), 1);
    EXPECT_EQ(f.controller->snapshot(), RunSnapshot{});
    EXPECT_FALSE(f.controller->statedBudgetBytes());
    EXPECT_EQ(f.controller->statedKnobs(), RunKnobs{});
    EXPECT_FALSE(f.controller->previousDigest());
    EXPECT_FALSE(f.controller->session());
    EXPECT_FALSE(f.controller->eventTask());
    // The old run's stream was let go of.
    EXPECT_EQ(f.script.events().yield(controllerToken(1, 6)), YieldResult::terminated);
    f.main.drain();
    EXPECT_EQ(f.controller->snapshot(), RunSnapshot{});
    EXPECT_TRUE(f.ended.empty());
}

TEST(RunControllerTearDown, StartingOverARunningRunCancelsItAndNothingOfItArrivesLater) {
    ControllerFixture f;
    f.start();
    const auto firstTask = f.controller->eventTask();
    auto firstEvents = f.script.events();
    firstEvents.yield(controllerToken(0, 5));
    // The token is posted but not applied yet when the next run starts.
    ASSERT_TRUE(f.main.waitForQueued(1));
    f.start();
    EXPECT_NE(f.controller->eventTask(), firstTask);
    EXPECT_TRUE(firstTask->isCancelled());
    f.main.drain();
    EXPECT_TRUE(f.controller->snapshot().tokens.empty());
    EXPECT_EQ(firstEvents.yield(controllerToken(1, 6)), YieldResult::terminated);
    f.yield(controllerToken(0, 7));
    ASSERT_TRUE(f.pumpUntilTokens(1));
    EXPECT_EQ(f.controller->snapshot().tokens.front().tokenID, 7);
    EXPECT_TRUE(f.ended.empty());
}

TEST(RunControllerTearDown, AnEndedRunsStreamThatGoesOnIsStoppedByTheNextStart) {
    ControllerFixture f;
    f.start();
    auto firstEvents = f.script.events();
    firstEvents.yield(RunEvent{RunEvent::Finished{controllerSummary({5})}});
    ASSERT_TRUE(f.pumpUntilEnded());
    firstEvents.yield(RunEvent{RunEvent::Log{"after the end"}});
    ASSERT_TRUE(f.main.waitForQueued(1));
    f.start();
    f.main.drain();
    EXPECT_TRUE(f.controller->snapshot().log.empty());
    EXPECT_EQ(firstEvents.yield(RunEvent{RunEvent::Log{"later still"}}), YieldResult::terminated);
}

TEST(RunControllerDecode, TheReplyIsRebuiltFromEveryIdAndTheSummaryTextWins) {
    ControllerFixture f;
    std::vector<std::vector<std::int64_t>> calls;
    RunController::Start start;
    start.decodeTokens = [&](const std::vector<std::int64_t>& ids) {
        calls.push_back(ids);
        std::string text;
        for (const auto id : ids) text += "<" + std::to_string(id) + ">";
        return text;
    };
    f.start(std::move(start));
    f.yield(controllerToken(0, 5));
    f.yield(controllerToken(1, 6));
    f.yield(controllerToken(2, 7));
    ASSERT_TRUE(f.pumpUntilTokens(3));
    EXPECT_EQ(calls, (std::vector<std::vector<std::int64_t>>{{5}, {5, 6}, {5, 6, 7}}));
    EXPECT_EQ(f.controller->snapshot().generatedText, "<5><6><7>");
    f.yield(RunEvent{RunEvent::Finished{controllerSummary({5, 6, 7, 8})}});
    ASSERT_TRUE(f.pumpUntilEnded());
    EXPECT_EQ(f.controller->snapshot().generatedText, "<5><6><7><8>");
}

TEST(RunControllerReproducibility, DigestComparedWithThePreviousAndRememberedOnlyWhenFinished) {
    const std::string previous(64, 'a');
    struct Case {
        const char* name;
        std::optional<std::string> previousDigest;
        std::optional<RunLogitsDigest> digest;
        bool finished;
        std::optional<ReproducibilityFooter> footer;
        std::optional<std::string> previousAfter;
    };
    RunLogitsDigest upper = controllerDigest(1);
    upper.hex[3] = 'A';
    for (const Case& c : {
             Case{"same digest", previous, controllerDigest(1), true,
                  ReproducibilityFooter{"greedy", 6, 0.25, previous, true}, previous},
             Case{"no previous", std::nullopt, controllerDigest(1, 'c'), true,
                  ReproducibilityFooter{"greedy", 6, 0.25, std::string(64, 'c'), std::nullopt}, std::string(64, 'c')},
             Case{"cancelled keeps the previous", previous, controllerDigest(0, 'c'), false,
                  ReproducibilityFooter{"greedy", 5, std::nullopt, std::string(64, 'c'), false}, previous},
             Case{"index past the ids", previous, controllerDigest(2), true, std::nullopt, previous},
             Case{"upper-case digest", previous, upper, true, std::nullopt, previous},
         }) {
        ControllerFixture f;
        RunController::Start start;
        start.previousDigest = c.previousDigest;
        f.start(std::move(start));
        f.yield(controllerToken(0, 5));
        RunEvent gapped = controllerToken(1, 6);
        std::get<RunEvent::Token>(gapped.value).token.top1Top2Gap = 0.25;
        f.yield(gapped);
        RunSummary summary = controllerSummary({5, 6});
        summary.logitsDigest = c.digest;
        f.yield(c.finished ? RunEvent{RunEvent::Finished{summary}} : RunEvent{RunEvent::Cancelled{summary}});
        ASSERT_TRUE(f.pumpUntilEnded()) << c.name;
        EXPECT_EQ(f.controller->snapshot().reproducibility, c.footer) << c.name;
        EXPECT_EQ(f.controller->previousDigest(), c.previousAfter) << c.name;
    }
}

RunPayloadFlowSample controllerFlow(std::uint64_t sequence) {
    RunPayloadFlowSample sample;
    sample.sequence = sequence;
    sample.intervalSeconds = 0.5;
    sample.deterministicBytes = 10;
    sample.expertBytes = 20;
    return sample;
}

TEST(RunControllerFlow, SamplesOfTheRunAreAppliedAndForeignOnesDropped) {
    ControllerFixture f;
    f.script.withPayloadFlow = true;
    f.start();
    ASSERT_TRUE(f.controller->payloadFlowTask());
    f.script.flow().yield(controllerFlow(1));
    ASSERT_TRUE(f.main.pumpUntil([&] { return f.controller->snapshot().flow.size() == 1; }));
    f.controller->apply(controllerFlow(2), RunHandleID::random());
    EXPECT_EQ(f.controller->snapshot().flow.size(), 1u);
    // After the run ended its samples still count through the acceptance's handle.
    RunAcceptance acceptance;
    acceptance.handle = f.script.handle();
    f.yield(RunEvent{RunEvent::Accepted{acceptance}});
    f.yield(RunEvent{RunEvent::Finished{controllerSummary({})}});
    ASSERT_TRUE(f.pumpUntilEnded());
    f.controller->apply(controllerFlow(3), acceptance.handle);
    EXPECT_EQ(f.controller->snapshot().flow.size(), 2u);
}

TEST(RunControllerInstruments, ASampleReplacesWhatItCarriesAndAppendsItsFlow) {
    ControllerFixture f;
    f.script.withInstruments = true;
    RunController::Start start;
    start.layerCount = 3;
    f.start(std::move(start));
    ASSERT_TRUE(f.controller->instrumentTask());
    InstrumentSample onlyFlow;
    onlyFlow.flow = FlowSample{1, SystemTime{}, 1, 2};
    const RunSnapshot before = f.controller->snapshot();
    f.script.instruments().yield(onlyFlow);
    ASSERT_TRUE(f.main.pumpUntil([&] { return f.controller->snapshot().flow.size() == 1; }));
    RunSnapshot expected = before;
    expected.flow = {*onlyFlow.flow};
    EXPECT_EQ(f.controller->snapshot(), expected);
    for (std::uint64_t sequence = 2; sequence <= 121; ++sequence) {
        InstrumentSample sample;
        sample.flow = FlowSample{sequence, SystemTime{}, 1, 2};
        f.controller->apply(sample);
    }
    EXPECT_EQ(f.controller->snapshot().flow.size(), 120u);
    EXPECT_EQ(f.controller->snapshot().flow.front().sequence, 2u);
    InstrumentSample ladder;
    ladder.ladder = std::vector<LayerCell>{LayerCell{0, LayerCell::Status::staged, 1, 1, 0.5, true}};
    ladder.cache = CacheStrip{"lru", 1, 2, 3, 4, 5};
    f.controller->apply(ladder);
    EXPECT_EQ(f.controller->snapshot().ladder, *ladder.ladder);
    EXPECT_EQ(f.controller->snapshot().cache, ladder.cache);
    // The run's end stops the instrument consumer.
    f.yield(RunEvent{RunEvent::Finished{controllerSummary({})}});
    ASSERT_TRUE(f.pumpUntilEnded());
    EXPECT_FALSE(f.controller->instrumentTask());
}

TEST(RunControllerObservers, OnlyRealChangesAreNotified) {
    ControllerFixture f;
    std::vector<RunController::Property> changes;
    f.controller->addObserver([&](RunController::Property property) { changes.push_back(property); });
    f.controller->stop();
    f.controller->reset();
    EXPECT_TRUE(changes.empty());
    PlainScriptedRunner plain(f.script);
    f.controller->start(plain, controllerStart());
    EXPECT_FALSE(f.controller->instrumentTask());
    changes.clear();
    f.yield(RunEvent{RunEvent::Telemetry{controllerTelemetry(1, 2)}});
    f.yield(controllerToken(0, 1));
    ASSERT_TRUE(f.pumpUntilTokens(1));
    const auto snapshotChanges = [&] {
        return std::count(changes.begin(), changes.end(), RunController::Property::snapshot);
    };
    EXPECT_EQ(snapshotChanges(), 2);
    changes.clear();
    // The same telemetry again changes nothing; so does a phase without a block like the last.
    f.yield(RunEvent{RunEvent::Telemetry{controllerTelemetry(1, 2)}});
    f.yield(controllerToken(1, 2));
    ASSERT_TRUE(f.pumpUntilTokens(2));
    EXPECT_EQ(snapshotChanges(), 1);
}

TEST(RunControllerMisbehaviour, NotANumberTelemetryAndHugeLogsNeitherCrashNorStick) {
    ControllerFixture f;
    RunTelemetry broken = controllerTelemetry(1, 2);
    broken.elapsed = std::numeric_limits<double>::quiet_NaN();
    broken.tokensPerSecond = std::numeric_limits<double>::infinity();
    f.start();
    f.yield(RunEvent{RunEvent::Telemetry{broken}});
    f.yield(RunEvent{RunEvent::Log{std::string(4 << 20, 'l')}});
    f.yield(RunEvent{RunEvent::Finished{controllerSummary({1})}});
    ASSERT_TRUE(f.pumpUntilEnded());
    EXPECT_TRUE(f.controller->snapshot().state.is<RunSnapshot::State::Finished>());
    EXPECT_EQ(f.controller->snapshot().log.back().size(), std::size_t{4} << 20);
    EXPECT_FALSE(f.controller->snapshot().decodeTokensPerSecond());
}

TEST(RunControllerMisbehaviour, AnEndlessStreamIsLetGoOfAtReset) {
    ControllerFixture f;
    f.start();
    auto events = f.script.events();
    std::atomic<std::int64_t> yielded{0};
    std::thread producer([&] {
        // A runner that ignores its cancellation and yields until nobody listens (or a bound that
        // keeps the test's memory small).
        for (std::int64_t index = 0; index < 200'000; ++index) {
            if (events.yield(controllerToken(index, index)) == YieldResult::terminated) return;
            ++yielded;
        }
    });
    ASSERT_TRUE(f.pumpUntilTokens(100));
    f.controller->stop();
    ASSERT_TRUE(f.pumpUntilTokens(200));
    EXPECT_TRUE(f.controller->snapshot().state.is<RunSnapshot::State::Running>());
    f.controller->reset();
    producer.join();
    f.main.drain();
    EXPECT_EQ(f.controller->snapshot(), RunSnapshot{});
    EXPECT_GE(yielded.load(), 200);
    EXPECT_TRUE(f.ended.empty());
}

TEST(RunControllerLifetime, ADroppedControllerDropsWhatItsConsumersStillPost) {
    ManualMainExecutor main;
    ScriptedRunner script;
    auto controller = RunController::create(main);
    controller->start(script, controllerStart());
    auto events = script.events();
    controller.reset();
    EXPECT_EQ(script.cancelCount(), 1);
    EXPECT_EQ(events.yield(controllerToken(0, 1)), YieldResult::terminated);
    main.drain();
}

}  // namespace
}  // namespace corvane
