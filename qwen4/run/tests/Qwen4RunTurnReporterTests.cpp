/*
 * Drives the turn reporter through chat-session turns on a scripted fake model, with the
 * footprint, the turn clock and the cancellation latch under the test's control. Harness owns that
 * state: its sampler counts the reporter's checks and can overrun the budget or set the latch at a
 * chosen one, and its sink turns events into text that can be compared. When a check refuses, the
 * session throws Stopped, and the tests read from it how far the turn had come.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/chat/testing/Qwen4FakeTurnModel.hpp"
#include "qwen4/run/Qwen4RunTurnReporter.hpp"

namespace corvane {
namespace {

using qwen4chattesting::endOfTurn;
using qwen4chattesting::FakeTurnModel;
using Clock = Qwen4RunTurnReporter::Clock;

// Fixed answers for the probes, so the measurements do not depend on the machine that runs the
// tests. The footprint of 100 lies well below the harness's budget of 1000.
Qwen4RunProbes quietProbes() {
    Qwen4RunProbes p;
    p.footprint = [] {
        return std::optional<ProcessFootprint>(ProcessFootprint{100, 100, std::nullopt, std::nullopt});
    };
    p.memoryUsage = [] { return std::optional<MemoryUsage>(); };
    p.thermalStateName = [] { return std::string("nominal"); };
    p.lowPowerMode = [] { return false; };
    p.tensorMemory = [] { return Qwen4RunProbes::TensorMemory{}; };
    p.gitRevision = [] { return std::string("r"); };
    return p;
}

// One line per event: its kind and detail.
std::string describe(const RunEvent& event) {
    if (const auto* phase = event.as<RunEvent::Phase>()) return "phase " + phase->phase.detail;
    // Id 30 at index 0, flagged as a prefill token, reads "token 0=30 prefill".
    if (const auto* token = event.as<RunEvent::Token>()) {
        return "token " + std::to_string(token->token.index) + "=" + std::to_string(token->token.tokenID) +
               (token->token.isPrefillToken ? " prefill" : "");
    }
    if (const auto* telemetry = event.as<RunEvent::Telemetry>()) return "telemetry " + telemetry->telemetry.phase;
    return "other";
}

// Members are initialized in declaration order, so reporter stands last: it is built from latch
// and measurements, and its callbacks use the fields above it. Those callbacks capture this, so a
// Harness must stay where it was constructed.
struct Harness {
    FakeTurnModel model;
    std::shared_ptr<RunCancellationLatch> latch = std::make_shared<RunCancellationLatch>();
    Qwen4RunMeasurements measurements{RunHandleID::random(), 1000, quietProbes()};
    std::vector<std::string> events;
    std::uint64_t footprint = 100;
    int checks = 0;
    std::optional<int> overBudgetAtCheck;  // the footprint jumps past the budget at this check
    std::optional<int> cancelAtCheck;
    Clock::time_point now{};
    Qwen4RunTurnReporter reporter{
        latch, measurements, [this](RunEvent e) { events.push_back(describe(e)); },
        [this] {
            // check counts from 0, so a cancelAtCheck of 1 sets the latch while check 0 is being
            // sampled, and the check after it stops the turn. The jump over the budget shows in
            // the very sample being returned, and footprint then stays at 5000.
            const int check = checks++;
            if (cancelAtCheck && check + 1 == *cancelAtCheck) latch->cancel();
            if (overBudgetAtCheck && check == *overBudgetAtCheck) footprint = 5000;
            return std::optional<ProcessFootprint>(ProcessFootprint{footprint, footprint, std::nullopt, std::nullopt});
        },
        [this] {
            // Advances before returning, so two readings in a row lie 250 ms apart. A quarter
            // second is exact in binary, which lets the tests compare seconds with EXPECT_EQ.
            now += std::chrono::milliseconds(250);
            return now;
        }};

    // Runs after the member initializers, so reporter already exists when the sentry with its
    // budget of 1000 is put into measurements.
    Harness() { measurements.sentry = std::make_shared<RunBudgetSentry>(1000, nullptr, nullptr, nullptr); }

    Qwen4ChatSession::Turn run(Qwen4ChatSession& session, std::int64_t ids, std::int64_t maximum) {
        std::vector<std::int64_t> input;
        for (std::int64_t i = 0; i < ids; ++i) input.push_back(i + 1);
        // The first pass's phase is pushed here and the reporter adds the later ones: 8 ids in
        // passes of 4 give "pass 1 of 2" here and "pass 2 of 2" from the reporter. The pass size 4
        // has to match the one handed to session.turn.
        events.push_back(describe(RunEvent{RunEvent::Phase{Qwen4RunTurnReporter::prefillPhase(
            0, static_cast<std::int64_t>(Qwen4ChatSession::passRanges(ids, 4, false, false).size()))}}));
        reporter.startTurn();
        return session.turn(model, input, maximum, 4, false, reporter.observer());
    }
};

// The reporter sends the prompt passes' phases; the tokens' events are the run engine's. Each token
// is timed on the turn clock from the one before it (the first from the turn's start).
TEST(Qwen4RunTurnReporterTest, ThePromptsPassesAndTheTurnClock) {
    Harness h;
    h.model.script[8] = 30;
    // The end-of-turn id is the third one generated and is not fed back, so 8 prompt ids and 2
    // answer ids bring the turn to position 10.
    h.model.script[10] = endOfTurn;
    Qwen4ChatSession session(h.model, {endOfTurn});
    const auto turn = h.run(session, 8, 5);
    // A token event sent by the reporter would add a line here and fail the comparison.
    EXPECT_EQ(h.events, (std::vector<std::string>{"phase pass 1 of 2", "phase pass 2 of 2"}));
    // The clock moves a quarter second at every reading: the turn started at the first.
    EXPECT_EQ(h.reporter.lap(), 0.25);
    EXPECT_EQ(h.reporter.lap(), 0.25);
    EXPECT_EQ(Qwen4RunLines::turn(turn), "turn 1: fed 8 ids in passes [4, 4], generated 3 (eos), positions 0 to 10");
}

TEST(Qwen4RunTurnReporterTest, BudgetExceededAtTheKthCheck) {
    // Checks 0 and 1 come before the two prefill passes and check 3 before a decode step, so of
    // these values just 3 finds the prefill completed.
    for (int k : {0, 1, 3}) {
        SCOPED_TRACE(k);
        Harness h;
        h.overBudgetAtCheck = k;
        Qwen4ChatSession session(h.model, {endOfTurn});
        try {
            h.run(session, 8, 10);
            ADD_FAILURE() << "no budget refusal";
        } catch (const Qwen4ChatSession::Stopped& stopped) {
            const auto error = qwen4RunError(stopped.underlying);
            EXPECT_EQ(error, RunError(RunError::BudgetExceeded{5000, 1000}));
            EXPECT_EQ(stopped.prefillCompleted, k >= 2);
        }
        // The refusing check is the last one sampled. The overshoot is 5000 - 1000 = 4000.
        EXPECT_EQ(h.checks, k + 1);
        EXPECT_EQ(h.measurements.sentry->reading().worstOvershootBytes, 4000u);
    }
}

TEST(Qwen4RunTurnReporterTest, CancellationBetweenPassesAndDuringDecode) {
    struct Case {
        const char* name;
        int cancelAtCheck;  // the latch is found set at this check (counting from 1)
        bool usable;
        std::size_t generated;
    };
    // Found at check 2, the latch stops the turn with half the prompt fed, which leaves the
    // session unusable. Found at check 4, the prefill has already given one id and a decode step
    // another, so two ids are reported and the session can go on.
    for (const Case& c : {Case{"between prefill passes", 2, false, 0}, Case{"during decode", 4, true, 2}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.cancelAtCheck = c.cancelAtCheck - 1;  // set while sampling the check before
        Qwen4ChatSession session(h.model, {endOfTurn});
        try {
            h.run(session, 8, 10);
            ADD_FAILURE() << "not cancelled";
        } catch (const Qwen4ChatSession::Stopped& stopped) {
            EXPECT_EQ(qwen4RunError(stopped.underlying), RunError(RunError::Cancelled{}));
            EXPECT_EQ(stopped.generatedTokenIDs.size(), c.generated);
        }
        EXPECT_EQ(session.isUsable(), c.usable);
    }
}

TEST(Qwen4RunTurnReporterTest, RunErrors) {
    // Wraps the error in an exception_ptr, the form in which Stopped carries it. A RunError comes
    // back unchanged, while a Qwen4Error becomes Underlying with its full message.
    const auto of = [](auto error) { return qwen4RunError(std::make_exception_ptr(error)); };
    EXPECT_EQ(of(RunError(RunError::Cancelled{})), RunError(RunError::Cancelled{}));
    EXPECT_EQ(of(Qwen4Error::configuration("a conversation needs an end-of-turn id")),
              RunError(RunError::Underlying{"invalid Qwen4 configuration: a conversation needs an end-of-turn id"}));
}

// The checks are timed only once a token was timed (decode steps'): the prefill passes' checkpoints
// are not counted; each decode step's report is counted as a step.
TEST(Qwen4RunTurnReporterTest, TimesTheChecksAndReportsOfDecodeStepsOnly) {
    Harness h;
    EXPECT_EQ(h.reporter.decodeBookkeeping().steps, 0);
    h.reporter.startTurn();
    // No lap has been taken yet, so this check counts as a prefill one and adds no time.
    h.reporter.checkpoint();
    EXPECT_EQ(h.reporter.decodeBookkeeping().seconds, 0.0);
    (void)h.reporter.lap();
    for (int step = 0; step < 3; ++step) {
        h.reporter.checkpoint();
        h.reporter.countDecodeReport(std::chrono::steady_clock::now());
    }
    const auto bookkeeping = h.reporter.decodeBookkeeping();
    EXPECT_EQ(bookkeeping.steps, 3);
    // The amount is real elapsed time and differs between runs, so the test asks just for more
    // than zero. The formatted line below is checked with a fixed 0.25 instead.
    EXPECT_GT(bookkeeping.seconds, 0.0);
    EXPECT_EQ(Qwen4RunLines::perTokenChecks({3, 0.25}), "per-token checks: 0.250000000 s over 3 decode steps");
}

}  // namespace
}  // namespace corvane
