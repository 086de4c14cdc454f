/*
 * Drives MockRunner through starting, streaming and cancelling, and checks the sequence of events
 * it produces. A test builds a runner from small capabilities, a token script and a delay, starts
 * a session, and pulls events until the stream ends or throws. drain() keeps both the events and
 * the error, and casesOf() then picks out one kind of event. The cancel tests depend on real
 * delays in seconds, so they take noticeable time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "runs/mock/MockRunner.hpp"
#include "storage/core/BuildInfo.hpp"

namespace corvane {
namespace {

using RE = RunError;

// The limit of 10 new tokens is what the refusal test meets with 11, and captureRoutingMargins is
// the one knob named, which the margins test switches on.
RunnerCapabilities tenTokenCapabilities() {
    return RunnerCapabilities(ModelID{"kimi-k3"}, ArtifactLayout::k3FlagshipLayerStreams, {"captureRoutingMargins"},
                              1000, 10, std::nullopt, false, false, true, TokenEventGranularity::perPass);
}

RunRequest mockRunnerRequest(std::int64_t tokens, std::uint64_t budget = 1000) {
    RunRequest r;
    r.model = ModelID{"kimi-k3"};
    r.artifact.root = "/models/kimi-k3";
    r.prompt = Prompt::tokenIDs({7});
    r.memoryBudgetBytes = budget;
    r.maximumNewTokens = tokens;
    return r;
}

// Holds what arrived before the end as well as the error, since a run can deliver tokens and then
// throw.
struct Drained {
    std::vector<RunEvent> events;
    std::exception_ptr error;
};

// Waits until the stream gives no more events or throws. A throw is stored, not passed on, so a
// test must look at error itself to notice a failed run.
Drained drain(AsyncStream<RunEvent>& stream) {
    Drained out;
    try {
        while (auto event = stream.next()) out.events.push_back(std::move(*event));
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

template <class Case>
std::vector<const Case*> casesOf(const std::vector<RunEvent>& events) {
    // The pointers refer into the caller's vector and are valid only while it lives unchanged.
    std::vector<const Case*> found;
    for (const auto& event : events) {
        if (const auto* c = event.as<Case>()) found.push_back(c);
    }
    return found;
}

TEST(MockRunner, PlaysTheScriptAsACompleteRun) {
    // Ten tokens are scripted but three are requested, so the request sets the length of this run.
    MockRunner runner(tenTokenCapabilities(), {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0.0);
    auto session = runner.start(mockRunnerRequest(3));
    EXPECT_FALSE(session.payloadFlow.has_value());
    const auto run = drain(session.events);
    ASSERT_FALSE(run.error);
    // accepted, the disclaimer, three groups of phase, token and telemetry, then finished.
    ASSERT_EQ(run.events.size(), 2u + 3u * 3u + 1u);
    const auto* accepted = run.events.front().as<RunEvent::Accepted>();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->acceptance.handle, session.handle);
    EXPECT_EQ(accepted->acceptance.artifactRoot, "/models/kimi-k3");
    EXPECT_EQ(accepted->acceptance.declaredBudgetBytes, 1000u);
    EXPECT_EQ(run.events[1].as<RunEvent::Log>()->line,
              "MockRunner: no artifact is read and no number here is a measurement.");
    for (std::size_t i = 0; i < 3; ++i) {
        // Group i starts at event 2 + 3 * i: for i = 1 the phase is event 5, the token event 6 and
        // the telemetry event 7.
        const auto* phase = run.events[2 + 3 * i].as<RunEvent::Phase>();
        const auto* token = run.events[3 + 3 * i].as<RunEvent::Token>();
        ASSERT_TRUE(phase && token && run.events[4 + 3 * i].as<RunEvent::Telemetry>()) << i;
        EXPECT_EQ(phase->phase.name, i == 0 ? "prefill" : "decode " + std::to_string(i));
        // The fraction already counts the token that follows the phase, so it runs 1/3, 2/3, 1 and
        // does not start at 0.
        EXPECT_EQ(phase->phase.fraction, std::optional<double>(static_cast<double>(i + 1) / 3.0));
        EXPECT_EQ(phase->phase.detail, "simulated");
        EXPECT_EQ(token->token.index, static_cast<std::int64_t>(i));
        EXPECT_EQ(token->token.tokenID, 11 + static_cast<std::int64_t>(i));
        EXPECT_EQ(token->token.isPrefillToken, i == 0);
        EXPECT_FALSE(token->token.top1Top2Gap.has_value());
        EXPECT_EQ(token->token.secondsSincePreviousToken, 0.0);
    }
    const auto* finished = run.events.back().as<RunEvent::Finished>();
    ASSERT_NE(finished, nullptr);
    const auto& summary = finished->summary;
    EXPECT_EQ(summary.handle, session.handle);
    EXPECT_EQ(summary.tokenIDs, (std::vector<std::int64_t>{11, 12, 13}));
    EXPECT_EQ(summary.headline, "MockRunner produced 3 simulated token(s)");
    EXPECT_EQ(summary.lines,
              (std::vector<std::string>{"This is MockRunner. No artifact was opened and no byte was read.",
                                        "Declared budget: 1000 bytes."}));
    ASSERT_EQ(summary.thermalTrail.size(), 3u);
    EXPECT_EQ(summary.thermalTrail[2].phase, "decode 2");
    EXPECT_EQ(summary.finalTelemetry.phase, "finished");
    EXPECT_EQ(summary.finalTelemetry.bytes, (ByteAccounting{0, 0, 0}));
    EXPECT_EQ(summary.peakFootprintBytes, summary.finalTelemetry.peakFootprintBytes);
    // The whole process's peak is compared with a 1000-byte budget.
    EXPECT_EQ(summary.budgetRespected, 1000u >= summary.peakFootprintBytes);
    EXPECT_EQ(summary.gitRevision, BuildInfo::gitRevision());
    EXPECT_TRUE(casesOf<RunEvent::PhaseSummary>(run.events).empty());
}

TEST(MockRunner, ShortScriptsEmptyScriptsAndMargins) {
    // The script is shorter than the request, so it ends the run after two tokens, and still as
    // finished. A negative delay is reported back unchanged.
    MockRunner twoTokens(tenTokenCapabilities(), {1, 2}, -1.0);
    auto session = twoTokens.start(mockRunnerRequest(3));
    auto run = drain(session.events);
    EXPECT_EQ(casesOf<RunEvent::Token>(run.events).size(), 2u);
    EXPECT_EQ(casesOf<RunEvent::Token>(run.events)[0]->token.secondsSincePreviousToken, -1.0);
    ASSERT_NE(run.events.back().as<RunEvent::Finished>(), nullptr);

    MockRunner empty(tenTokenCapabilities(), {}, 0.0);
    session = empty.start(mockRunnerRequest(3));
    run = drain(session.events);
    // Without tokens only the accepted event, the disclaimer and the finished event remain.
    ASSERT_EQ(run.events.size(), 3u);
    const auto& summary = run.events.back().as<RunEvent::Finished>()->summary;
    EXPECT_EQ(summary.headline, "MockRunner produced 0 simulated token(s)");
    EXPECT_TRUE(summary.thermalTrail.empty());
    EXPECT_TRUE(!summary.tokensPerSecond || *summary.tokensPerSecond == 0);

    auto withMargins = mockRunnerRequest(1);
    withMargins.knobs.captureRoutingMargins = true;
    // The runner from above is started again, so an earlier finished run must not use up its
    // script.
    session = twoTokens.start(withMargins);
    run = drain(session.events);
    EXPECT_EQ(casesOf<RunEvent::Token>(run.events).at(0)->token.top1Top2Gap, std::optional<double>(0.5));
}

TEST(MockRunner, AConfiguredFailureEndsTheStreamWithItsError) {
    // The configured error is thrown after the scripted tokens have gone out. Although its case is
    // Cancelled, it arrives as an exception and not as a Cancelled event, unlike a run stopped
    // through session.cancel().
    MockRunner runner(tenTokenCapabilities(), {1, 2}, 0.0, RE(RE::Cancelled{}));
    auto session = runner.start(mockRunnerRequest(2));
    const auto run = drain(session.events);
    ASSERT_TRUE(run.error);
    try {
        std::rethrow_exception(run.error);
    } catch (const RunError& error) {
        EXPECT_STREQ(error.what(), "cancelled");
    }
    EXPECT_EQ(casesOf<RunEvent::Token>(run.events).size(), 2u);
    EXPECT_TRUE(casesOf<RunEvent::Finished>(run.events).empty());
    EXPECT_TRUE(casesOf<RunEvent::Cancelled>(run.events).empty());
}

TEST(MockRunner, CancelDuringADelayDeliversThatTokenThenEndsCancelled) {
    MockRunner runner(tenTokenCapabilities(), {1, 2, 3, 4, 5}, 1.0);
    auto session = runner.start(mockRunnerRequest(5));
    // Waits for the first phase event, after which the one-second delay before its token is
    // running. The cancel must land inside that second, or a further token could be delivered.
    // Events read here are not part of run below.
    while (auto event = session.events.next()) {
        if (event->as<RunEvent::Phase>()) break;
    }
    session.cancel();
    session.cancel();
    const auto run = drain(session.events);
    ASSERT_FALSE(run.error);
    EXPECT_EQ(casesOf<RunEvent::Token>(run.events).size(), 1u);
    const auto* cancelled = run.events.back().as<RunEvent::Cancelled>();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->summary.headline, "MockRunner cancelled after 1 simulated token(s)");
    EXPECT_EQ(cancelled->summary.thermalTrail.size(), 1u);
    session.cancel();  // after the end: no effect
}

TEST(MockRunner, ADroppedStreamStopsTheRun) {
    // The clock starts outside the block so that the runner's destructor is timed too. Five tokens
    // at 3 seconds each would take 15 seconds; finishing in under 9 shows that the script was cut
    // short.
    const auto started = std::chrono::steady_clock::now();
    {
        MockRunner runner(tenTokenCapabilities(), {1, 2, 3, 4, 5}, 3.0);
        auto session = runner.start(mockRunnerRequest(5));
        ASSERT_TRUE(session.events.next().has_value());
        session.events.cancel();
        // Destroying the runner waits for its producer, which the dropped stream stopped.
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST(MockRunner, RefusesBeforeAnythingStarts) {
    MockRunner runner(tenTokenCapabilities(), {1}, 0.0);
    for (const auto& [tokens, refusal] :
         std::vector<std::pair<std::int64_t, RE::Case>>{{0, RE::KnobOutOfRange{"maximumNewTokens", "0", ">= 1"}},
                                                        {11, RE::TooManyTokens{11, 10, ModelID{"kimi-k3"}}}}) {
        // validate and start must refuse with the same case and payload, so a caller gets the same
        // answer from either.
        try {
            runner.validate(mockRunnerRequest(tokens));
            ADD_FAILURE() << tokens;
        } catch (const RunError& error) {
            EXPECT_EQ(error.errorCase(), refusal);
        }
        try {
            runner.start(mockRunnerRequest(tokens));
            ADD_FAILURE() << tokens;
        } catch (const RunError& error) {
            EXPECT_EQ(error.errorCase(), refusal);
        }
    }
    // Exactly the limit is still allowed.
    EXPECT_NO_THROW(runner.validate(mockRunnerRequest(10)));
}

TEST(MockRunner, TwoRunsHaveTheirOwnHandles) {
    MockRunner runner(tenTokenCapabilities(), {1}, 0.0);
    auto first = runner.start(mockRunnerRequest(1));
    auto second = runner.start(mockRunnerRequest(1));
    EXPECT_NE(first.handle, second.handle);
    // Cancelling one session must leave the other to finish, although both come from the same
    // runner.
    first.cancel();
    const auto secondRun = drain(second.events);
    EXPECT_NE(secondRun.events.back().as<RunEvent::Finished>(), nullptr);
}

TEST(MockRunner, DelayMustBeAFiniteCountOfNanoseconds) {
    // The delay is given in seconds. 1e11 seconds are 1e20 nanoseconds, beyond the signed 64-bit
    // maximum of about 9.2e18, while 1e9 seconds are 1e18 and fit. A negative delay is accepted.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e11}) {
        EXPECT_THROW(MockRunner(tenTokenCapabilities(), {}, bad), MockRunnerConfigurationError) << bad;
    }
    EXPECT_NO_THROW(MockRunner(tenTokenCapabilities(), {}, -5));
    EXPECT_NO_THROW(MockRunner(tenTokenCapabilities(), {}, 1e9));
}

TEST(MockRunner, DefaultCapabilities) {
    const auto& caps = MockRunner::defaultCapabilities();
    EXPECT_EQ(caps.model, ModelID{"kimi-k3"});
    EXPECT_EQ(caps.layout, ArtifactLayout::k3FlagshipLayerStreams);
    // This number is above the 32-bit maximum, so the field has to be wider than that.
    EXPECT_EQ(caps.minimumBudgetBytes, 5800000000u);
    EXPECT_EQ(caps.maximumNewTokens, 1);
    EXPECT_EQ(caps.defaultNewTokens, 1);
    EXPECT_EQ(caps.supportedKnobs.size(), 8u);
    EXPECT_TRUE(caps.supportsPinPlan);
    EXPECT_EQ(caps.tokenEventGranularity, TokenEventGranularity::perPass);
}

}  // namespace
}  // namespace corvane
