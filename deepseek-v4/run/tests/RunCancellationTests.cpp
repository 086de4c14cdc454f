/*
 * Plays stops against a run cancellation and checks what is left behind: the latch, the execution
 * control's reason and the outcome worked out from how the engine ended. A table of cases drives
 * one parameterised test, where the steps come first and the ending is supplied separately, so a
 * stop can be paired with a run that returned anyway. The remaining tests cover the starting
 * state, the order of the stop checks, a dropped event stream, the closing of the event stream by
 * an outcome, and stops racing from several threads.
 */
#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

// The peaks used in the cases are chosen around this limit: 1,000 does not exceed it, while 1,001
// does.
constexpr std::uint64_t declaredBudget = 1'000;

// One thing that happens to a run before its engine ends.
struct StopStep {
    // The first three kinds stop the run unconditionally. A telemetryPeak is compared with the
    // budget first and may leave the run going.
    enum class Kind { cancel, overBudget, artifactFailure, telemetryPeak } kind;
    // Read only by the overBudget and telemetryPeak steps; the reason below is read only by
    // artifactFailure.
    std::uint64_t peak = 0;
    std::string reason;
};
StopStep userCancel() { return {StopStep::Kind::cancel, 0, {}}; }
StopStep overBudget(std::uint64_t peak) { return {StopStep::Kind::overBudget, peak, {}}; }
StopStep artifactFailure(std::string reason) { return {StopStep::Kind::artifactFailure, 0, std::move(reason)}; }
StopStep telemetryPeak(std::uint64_t peak) { return {StopStep::Kind::telemetryPeak, peak, {}}; }

// How the engine's run ended.
enum class Ending { returned, threwCancellation, threwRunCancelled, threwOther };

struct StopCase {
    std::string name;
    std::vector<StopStep> steps;
    // Independent of the steps: it selects the exception handed to the outcome rule, not something
    // the steps caused.
    Ending ending;
    // "finished", "cancelled", or the error's description.
    std::string outcome;
    // The latch after the steps, which can differ from the outcome: a late cancel leaves this true
    // although the run is reported as finished.
    bool stopped;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

// A null pointer stands for a normal return, which the outcome rule must tell apart from an
// exception.
std::exception_ptr thrownBy(Ending ending) {
    switch (ending) {
        case Ending::returned:
            return nullptr;
        case Ending::threwCancellation:
            return std::make_exception_ptr(CancellationError());
        case Ending::threwRunCancelled:
            return std::make_exception_ptr(RunError(RunError::Cancelled{}));
        case Ending::threwOther:
            return std::make_exception_ptr(std::runtime_error("a layer refused its weights"));
    }
    return nullptr;
}

// Turns an outcome into comparable text. An exception_ptr can be inspected only by rethrowing it,
// so a failed outcome must carry a non-null error here.
std::string describe(const DeepSeekV4RunOutcome& outcome) {
    switch (outcome.kind) {
        case DeepSeekV4RunOutcome::Kind::finished:
            return "finished";
        case DeepSeekV4RunOutcome::Kind::cancelled:
            return "cancelled";
        case DeepSeekV4RunOutcome::Kind::failed:
            break;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::exception& error) {
        return error.what();
    }
}

class DeepSeekV4RunStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(DeepSeekV4RunStops, EndWithTheOutcomeOfTheirCause) {
    const StopCase& c = GetParam();
    DeepSeekV4RunCancellation cancellation(nullptr);
    for (const StopStep& step : c.steps) {
        switch (step.kind) {
            case StopStep::Kind::cancel:
                cancellation.cancel();
                break;
            case StopStep::Kind::overBudget:
                cancellation.cancelForOverBudget(step.peak);
                break;
            case StopStep::Kind::artifactFailure:
                cancellation.cancelForArtifactFailure(step.reason);
                break;
            case StopStep::Kind::telemetryPeak:
                (void)cancellation.stopIfOverBudget(step.peak, declaredBudget);
                break;
        }
    }
    EXPECT_EQ(cancellation.isCancelled(), c.stopped);
    // Each kind of stop gives the control the same text. The actual cause is kept apart, as the
    // recorded peak or artifact failure, and shows only in the outcome.
    EXPECT_EQ(cancellation.executionControl()->cancellationReason(),
              c.stopped ? std::optional<std::string>("generation stopped") : std::nullopt);
    EXPECT_EQ(describe(cancellation.outcome(thrownBy(c.ending), declaredBudget)), c.outcome);
}

// Takes the expected text from RunError itself, so the cases depend on the peak and budget
// reported and not on the wording.
std::string budgetExceeded(std::uint64_t peak) {
    return RunError(RunError::BudgetExceeded{peak, declaredBudget}).what();
}
const std::string budgetExceeded10 = budgetExceeded(1'010);

// The cases fix an order of precedence. A normal return finishes whatever stops came before it.
// Otherwise an over-budget peak wins over an artifact failure or a plain cancel, even when it
// comes later, and an artifact failure wins over a plain cancel. Within one cause the first record
// stays: peaks of 1,010 and then 5,000 report 1,010. With no stop, the engine's own error
// survives.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DeepSeekV4RunStops,
    ::testing::Values(
        StopCase{"DoubleCancel", {userCancel(), userCancel()}, Ending::threwCancellation, "cancelled", true},
        StopCase{"CancelSeenThroughTheLatch", {userCancel()}, Ending::threwRunCancelled, "cancelled", true},
        StopCase{"AnotherErrorAfterACancel", {userCancel()}, Ending::threwOther, "cancelled", true},
        StopCase{"TwoArtifactFailuresTheFirstWins",
                 {artifactFailure("layer 3 ended early"), artifactFailure("layer 4 ended early")},
                 Ending::threwCancellation,
                 "the artifact is not ready: layer 3 ended early",
                 true},
        StopCase{"OverBudgetThenCancel",
                 {overBudget(1'010), userCancel()},
                 Ending::threwCancellation,
                 budgetExceeded10,
                 true},
        StopCase{"CancelThenOverBudget",
                 {userCancel(), overBudget(1'010)},
                 Ending::threwCancellation,
                 budgetExceeded10,
                 true},
        StopCase{"ArtifactFailureThenOverBudget",
                 {artifactFailure("gone"), overBudget(1'010)},
                 Ending::threwOther,
                 budgetExceeded10,
                 true},
        StopCase{"TwoPeaksTheFirstWins",
                 {overBudget(1'010), overBudget(5'000)},
                 Ending::threwCancellation,
                 budgetExceeded10,
                 true},
        StopCase{"APeakEqualToTheBudgetDoesNotStop", {telemetryPeak(1'000)}, Ending::returned, "finished", false},
        StopCase{"APeakEqualToTheBudgetLeavesAnErrorAlone",
                 {telemetryPeak(1'000)},
                 Ending::threwOther,
                 "a layer refused its weights",
                 false},
        StopCase{"OneByteOverTheBudgetStops",
                 {telemetryPeak(1'000), telemetryPeak(1'001)},
                 Ending::threwCancellation,
                 budgetExceeded(1'001),
                 true},
        StopCase{"ALateCancelStillFinishes", {userCancel()}, Ending::returned, "finished", true},
        StopCase{"ALateOverBudgetStillFinishes", {overBudget(1'010)}, Ending::returned, "finished", true},
        StopCase{"AnUnstoppedRunKeepsItsError", {}, Ending::threwOther, "a layer refused its weights", false},
        StopCase{"AnUnstoppedCancellationIsCancelled", {}, Ending::threwCancellation, "cancelled", false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(DeepSeekV4RunCancellation, StartsRunningWithItsMeterSampling) {
    DeepSeekV4RunCancellation cancellation(nullptr);
    EXPECT_FALSE(cancellation.isCancelled());
    EXPECT_TRUE(cancellation.payloadFlow()->isStarted());
    EXPECT_EQ(cancellation.overBudgetPeak(), std::nullopt);
    EXPECT_EQ(cancellation.artifactFailureReason(), std::nullopt);
    EXPECT_NO_THROW(cancellation.throwIfStopped());
    // Cancelling does not stop the meter; the engine finishes it at teardown.
    cancellation.cancel();
    EXPECT_TRUE(cancellation.payloadFlow()->isStarted());
}

TEST(DeepSeekV4RunCancellation, TheChecksSeeTheLatchFirstThenTheControl) {
    auto cancellation = std::make_shared<DeepSeekV4RunCancellation>(nullptr);
    const auto check = DeepSeekV4RunCancellation::stopCheck(cancellation);
    EXPECT_NO_THROW(check());
    // The workload's teardown cancels the control alone.
    cancellation->executionControl()->cancel("V4 workload teardown");
    // The latch is still clear here, so the error can only come from the control. After the cancel
    // below both are set, and the RunError shows that the latch is consulted first.
    EXPECT_THROW(check(), CancellationError);
    cancellation->cancel();
    try {
        check();
        ADD_FAILURE() << "a stopped run passed its check";
    } catch (const RunError& error) {
        EXPECT_TRUE(std::holds_alternative<RunError::Cancelled>(error.errorCase()));
    }
    // The control keeps the first reason it was given.
    EXPECT_EQ(cancellation->executionControl()->cancellationReason(), "V4 workload teardown");
}

TEST(DeepSeekV4RunCancellation, ADroppedEventStreamStopsTheRunAsACancel) {
    auto cancellation = std::make_shared<DeepSeekV4RunCancellation>(nullptr);
    auto stream = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
    // The callback holds its own reference to the cancellation. Terminations other than a
    // cancelled one leave the run alone.
    stream.second.onTermination([cancellation](StreamTermination why) {
        if (why == StreamTermination::cancelled) cancellation->cancel();
    });
    // The consumer goes away while the run still holds the producer end.
    { const AsyncStream<RunEvent> dropped = std::move(stream.first); }
    // Checked without waiting, so the callback must have run by the time the consumer's destructor
    // returned.
    EXPECT_TRUE(cancellation->isCancelled());
    EXPECT_EQ(cancellation->executionControl()->cancellationReason(), "generation stopped");
    EXPECT_EQ(describe(cancellation->outcome(std::make_exception_ptr(CancellationError()), declaredBudget)),
              "cancelled");
}

TEST(DeepSeekV4RunCancellation, TheOutcomeEndsTheEventStream) {
    struct EndCase {
        DeepSeekV4RunOutcome outcome;
        std::string expected;
    };
    const std::vector<EndCase> cases{
        {{DeepSeekV4RunOutcome::Kind::finished, nullptr}, "finished"},
        {{DeepSeekV4RunOutcome::Kind::cancelled, nullptr}, "cancelled"},
        {{DeepSeekV4RunOutcome::Kind::failed, std::make_exception_ptr(RunError(RunError::BudgetExceeded{9, 8}))},
         RunError(RunError::BudgetExceeded{9, 8}).what()}};
    for (const EndCase& c : cases) {
        auto [events, continuation] = AsyncStream<RunEvent>::make(StreamBuffering::unbounded());
        RunSummary summary;
        summary.headline = "three tokens";
        endRunEvents(continuation, c.outcome, summary);
        std::string seen;
        // A finished or cancelled end arrives as an event, a failed one as an exception from
        // next(). Appending to one string also exposes a repeated ending, which would read
        // "finishedfinished".
        try {
            while (auto event = events.next()) {
                if (const auto* finished = std::get_if<RunEvent::Finished>(&event->value)) {
                    seen += "finished";
                    EXPECT_EQ(finished->summary.headline, "three tokens");
                } else if (std::get_if<RunEvent::Cancelled>(&event->value)) {
                    seen += "cancelled";
                }
            }
        } catch (const RunError& error) {
            seen += error.what();
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// Stops from many threads at once: one latch, one reason, the first of each cause.
TEST(DeepSeekV4RunCancellation, ConcurrentStopsKeepOneReasonAndTheFirstCauses) {
    // One round may happen to run the threads in sequence; repeating it gives different
    // interleavings a chance.
    for (int round = 0; round < 50; ++round) {
        DeepSeekV4RunCancellation cancellation(nullptr);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            // The index is captured by value because the loop changes it. The rest is captured by
            // reference and stays valid, since the threads are joined before the round ends.
            // Spinning on the flag holds early threads back so that the stops overlap.
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                // Each cause gets two threads: 0 and 3 cancel, 1 and 4 report peaks of 2,001 and
                // 2,004, and 2 and 5 report artifact failures.
                if (t % 3 == 0) cancellation.cancel();
                if (t % 3 == 1) cancellation.cancelForOverBudget(2'000 + static_cast<std::uint64_t>(t));
                if (t % 3 == 2) cancellation.cancelForArtifactFailure("failure " + std::to_string(t));
                (void)cancellation.isCancelled();
            });
        }
        go.store(true);
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(cancellation.isCancelled());
        ASSERT_EQ(cancellation.executionControl()->cancellationReason(), "generation stopped");
        const auto peak = cancellation.overBudgetPeak();
        // Either of the two threads may record first, so both values are accepted, but a missing
        // peak is not.
        ASSERT_TRUE(peak == 2'001u || peak == 2'004u);
        const auto reason = cancellation.artifactFailureReason();
        ASSERT_TRUE(reason == "failure 2" || reason == "failure 5");
    }
}

}  // namespace
}  // namespace corvane
