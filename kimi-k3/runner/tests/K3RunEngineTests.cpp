/*
 * Drives a run engine directly, with no runner, artifact or model opened, to pin down its teardown
 * record, the order of its events around acceptance and its first telemetry. Each test builds its
 * own engine over a fresh event stream: the engine holds the sending half, and a test that looks
 * at events reads the other half.
 */
#include "kimi-k3/runner/K3RunEngine.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The order of the members matters: the engine is built from the stream's continuation and the
// meter, so both come before it. Unbounded buffering lets a test emit everything first and read it
// afterwards on the same thread.
struct Engine {
    std::pair<AsyncStream<RunEvent>, AsyncStream<RunEvent>::Continuation> stream =
        AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    std::shared_ptr<RunPayloadFlowMeter> meter = std::make_shared<RunPayloadFlowMeter>();
    K3RunEngine engine{request(),
                       RunnerCapabilities{},
                       K3EffectiveKnobs{},
                       RunHandleID::random(),
                       std::make_shared<StopReasonCancellation>(std::make_shared<RunCancellationLatch>(), meter),
                       stream.second,
                       K3RunEngineSettings{}};

    static RunRequest request() {
        RunRequest r;
        r.prompt = Prompt::tokenIDs({1});
        r.maximumNewTokens = 1;
        r.memoryBudgetBytes = 1;
        return r;
    }
};

// Flags for things shut down or released stay false, as there was nothing to shut down, while the
// balance and working-set flags are true because nothing is outstanding.
TEST(K3RunEngineTeardown, IsIdempotentAndCompleteForARunThatOpenedNothing) {
    Engine e;
    const K3TeardownRecord first = e.engine.teardown();
    EXPECT_FALSE(first.sourceShutDown);
    EXPECT_FALSE(first.expertBackendShutDown);
    EXPECT_FALSE(first.decodeWorkersStopped);
    EXPECT_FALSE(first.scopeWasHeld);
    EXPECT_FALSE(first.scopeReleased);
    EXPECT_EQ(first.outstandingStagedBytes, 0u);
    EXPECT_TRUE(first.readAheadAccountingBalanced);
    EXPECT_TRUE(first.deterministicWorkingSetReleased);
    EXPECT_TRUE(first.expertWorkingSetReleased);
    EXPECT_TRUE(e.meter->isFinished());
    // A second teardown has to report the same record as the first.
    EXPECT_EQ(e.engine.teardown(), first);
}

// Events emitted before acceptance are held back, then sent after Accepted in their original
// order.
TEST(K3RunEngineEvents, HeldBackEventsFollowAcceptedInOrderAndASecondAcceptSendsNothing) {
    Engine e;
    for (int i = 0; i < 3; ++i) e.engine.emit({RunEvent::Log{"line " + std::to_string(i)}});
    e.engine.emit({RunEvent::Phase{
        {"translating", RunGenerationStage::preparing, std::nullopt, "4 manifests", std::nullopt, std::nullopt}}});
    e.engine.emit({RunEvent::Phase{
        {"opening", RunGenerationStage::preparing, std::nullopt, "4 layer streams", std::nullopt, std::nullopt}}});
    e.engine.accept();
    e.engine.accept();
    e.engine.emit({RunEvent::Log{"after"}});
    // Ends the stream; without it the loop below would wait for an eighth event.
    e.stream.second.finish();
    std::vector<RunEvent> events;
    while (auto event = e.stream.first.next()) events.push_back(std::move(*event));
    // One Accepted, three logs, two phases and the log sent after acceptance: 1 + 3 + 2 + 1 = 7. A
    // second Accepted would make it 8.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_NE(events[0].as<RunEvent::Accepted>(), nullptr);
    EXPECT_EQ(events[1].as<RunEvent::Log>()->line, "line 0");
    EXPECT_EQ(events[3].as<RunEvent::Log>()->line, "line 2");
    EXPECT_EQ(events[4].as<RunEvent::Phase>()->phase.name, "translating");
    EXPECT_EQ(events[5].as<RunEvent::Phase>()->phase.name, "opening");
    EXPECT_EQ(events[6].as<RunEvent::Log>()->line, "after");
}

TEST(K3RunEngineTelemetry, RaisesTheFootprintPeakAndCountsTokens) {
    Engine e;
    const RunTelemetry t = e.engine.makeTelemetry("prefill", RunGenerationStage::prefill);
    EXPECT_GE(t.peakFootprintBytes, t.footprintBytes);
    EXPECT_EQ(t.decodeTokensCompleted, 0);
    // With no token decoded there is no rate to state, so it is absent, not zero.
    EXPECT_FALSE(t.tokensPerSecond.has_value());
    EXPECT_EQ(t.generationStage, RunGenerationStage::prefill);
    EXPECT_EQ(t.bytes, (ByteAccounting{0, 0, 0}));
    EXPECT_FALSE(t.instrumentation.has_value());
    EXPECT_EQ(t.byteAccountingReported, true);
}

}  // namespace
}  // namespace corvane
