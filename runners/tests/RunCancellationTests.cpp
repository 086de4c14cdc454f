// The shared run cancellation over an execution stop that records what it saw: every stop path's
// order (cause, latch, then the execution stop with no lock held), the precedence of the causes in
// a run's outcome, the two checks, and what counts as a cancellation.
#include "runners/cancellation/RunCancellation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

// The budget handed to outcome() and built into the expected over-budget text. The peak of 1'010
// used below lies above it.
constexpr std::uint64_t declaredBudget = 1'000;

// What the execution stop could read when it was called.
struct Seen {
    // An empty peak or failure means that cause was not recorded when the stop ran, which is
    // different from a peak of 0 or an empty text.
    std::string reason;
    bool latchSet = false;
    std::optional<std::uint64_t> peak;
    std::optional<std::string> failure;
    // Member-wise equality lets one EXPECT_EQ compare whole lists, so a missing, extra or
    // reordered stop fails as surely as a wrong field.
    bool operator==(const Seen&) const = default;
};

class RecordingCancellation final : public RunCancellation {
public:
    void checkExecution() const override {
        std::lock_guard guard(lock_);
        // One recorded stop is enough to make this throw. It throws CancellationError, not
        // RunError::Cancelled, so a test can tell from the type which check fired.
        if (!seen_.empty()) throw CancellationError();
    }
    std::vector<Seen> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    void stopExecution(const std::string& reason) override {
        // Reading the causes here would deadlock if a stop still held the cancellation's lock.
        Seen now{reason, isCancelled(), overBudgetPeak(), artifactFailureReason()};
        // Taken after the causes are read, so lock_ is never held while calling back into the base
        // class. It guards seen_ alone.
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(now));
    }

    mutable std::mutex lock_;
    std::vector<Seen> seen_;
};

// Each case runs on a fresh recorder, so no latch or cause leaks into the next. An empty expected
// list means the execution stop must not be called at all.
TEST(RunCancellation, EveryStopRecordsItsCauseAndSetsTheLatchBeforeTheExecutionStop) {
    struct Case {
        std::string name;
        std::function<void(RunCancellation&)> stop;
        std::vector<Seen> seen;
    };
    // Expected entries read as reason, latch, peak, failure. The budget itself is still allowed:
    // 1'000 of 1'000 stops nothing, while 1'001 does.
    const std::vector<Case> cases{
        {"a cancel", [](RunCancellation& c) { c.cancel(); }, {{"generation stopped", true, {}, {}}}},
        {"an over-budget peak",
         [](RunCancellation& c) { c.cancelForOverBudget(1'010); },
         {{"generation stopped", true, 1'010, {}}}},
        {"an artifact failure",
         [](RunCancellation& c) { c.cancelForArtifactFailure("block 3 ended early"); },
         {{"generation stopped", true, {}, "block 3 ended early"}}},
        {"a sampled peak equal to the budget",
         [](RunCancellation& c) { EXPECT_FALSE(c.stopIfOverBudget(1'000, 1'000)); },
         {}},
        {"a sampled peak one byte over",
         [](RunCancellation& c) { EXPECT_TRUE(c.stopIfOverBudget(1'001, 1'000)); },
         {{"generation stopped", true, 1'001, {}}}},
        {"a later peak keeps the first",
         [](RunCancellation& c) {
             // Both calls reach the execution stop, hence two entries, but the second still reads
             // 1'010: a larger later peak does not replace the recorded one.
             c.cancelForOverBudget(1'010);
             c.cancelForOverBudget(5'000);
         },
         {{"generation stopped", true, 1'010, {}}, {"generation stopped", true, 1'010, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCancellation cancellation;
        c.stop(cancellation);
        EXPECT_EQ(cancellation.seen(), c.seen);
        EXPECT_EQ(cancellation.isCancelled(), !c.seen.empty());
        // Cancelling never stops the meter: the engine finishes it at teardown.
        EXPECT_TRUE(cancellation.payloadFlow()->isStarted());
    }
}

// Flattens an outcome to one comparable string. A failed outcome must carry a non-null error,
// because rethrowing a null exception_ptr is undefined.
std::string outcomeText(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case RunOutcome::Kind::finished:
            return "finished";
        case RunOutcome::Kind::cancelled:
            return "cancelled";
        case RunOutcome::Kind::failed:
            break;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST(RunCancellation, TheOutcomeRanksThePeakAboveTheFailureAboveTheCancel) {
    // Expected texts come from RunError itself, so rewording a message does not break the ranking
    // cases.
    const std::string overBudget = RunError(RunError::BudgetExceeded{1'010, declaredBudget}).what();
    const std::string notReady = RunError(RunError::ArtifactNotReady{"gone"}).what();
    const auto other = [] { return std::make_exception_ptr(std::runtime_error("a block refused its weights")); };
    const auto cancelled = [] { return std::make_exception_ptr(CancellationError()); };
    // A null thrown stands for a run that returned normally; otherwise it is the error the run
    // ended with.
    struct Case {
        std::string name;
        std::function<void(RunCancellation&)> stops;
        std::exception_ptr thrown;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"cancel, failure, then peak",
         [](RunCancellation& c) {
             // The causes arrive from weakest to strongest, so a rule of "first cause wins" would
             // give "cancelled" here. The next case reverses the order of failure and cancel to
             // rule out "last cause wins".
             c.cancel();
             c.cancelForArtifactFailure("gone");
             c.cancelForOverBudget(1'010);
         },
         cancelled(), overBudget},
        {"failure, then cancel",
         [](RunCancellation& c) {
             c.cancelForArtifactFailure("gone");
             c.cancel();
         },
         other(), notReady},
        {"a cancel turns another error into a cancel", [](RunCancellation& c) { c.cancel(); }, other(), "cancelled"},
        {"a run that returned finishes after every cause",
         [](RunCancellation& c) {
             // Causes matter only once something was thrown: with a null error, even a recorded
             // peak of 1'010 leaves the run finished.
             c.cancelForOverBudget(1'010);
             c.cancelForArtifactFailure("gone");
         },
         nullptr, "finished"},
        {"a cancellation thrown without a stop", [](RunCancellation&) {}, cancelled(), "cancelled"},
        {"an error without a stop stays itself", [](RunCancellation&) {}, other(), "a block refused its weights"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCancellation cancellation;
        c.stops(cancellation);
        EXPECT_EQ(outcomeText(cancellation.outcome(c.thrown, declaredBudget)), c.outcome);
    }
}

TEST(RunCancellation, TheCheckSeesTheLatchFirstAndOutlivesItsOwner) {
    auto cancellation = std::make_shared<RecordingCancellation>();
    // The returned function shares ownership, so it can be called after the caller has dropped its
    // own pointer.
    const std::function<void()> check = RunCancellation::stopCheck(cancellation);
    std::weak_ptr<RecordingCancellation> watched = cancellation;
    cancellation->cancel();
    // Leaves the check as the remaining owner. The weak pointer observes this without keeping the
    // object alive itself.
    cancellation.reset();
    ASSERT_FALSE(watched.expired()) << "the check keeps the cancellation alive";
    // A plain EXPECT_THROW would prove the type but not the case inside RunError. Had the
    // execution check run first, its CancellationError would not give the RunError::Cancelled
    // expected here.
    try {
        check();
        ADD_FAILURE() << "a stopped run passed its check";
    } catch (const RunError& error) {
        EXPECT_TRUE(std::holds_alternative<RunError::Cancelled>(error.errorCase()));
    }
    // The execution stop's own check, as the model sees it.
    EXPECT_THROW(watched.lock()->checkExecution(), CancellationError);
}

// The type and case decide, not the message: two of the negative cases carry the text "cancelled"
// and must still be rejected, and a null pointer is no cancellation either.
TEST(RunCancellation, OnlyTheTwoCancellationsCountAsOne) {
    struct Case {
        std::string name;
        std::exception_ptr thrown;
        bool cancellation;
    };
    const std::vector<Case> cases{
        {"the platform's cancellation", std::make_exception_ptr(CancellationError()), true},
        {"RunError cancelled", std::make_exception_ptr(RunError(RunError::Cancelled{})), true},
        {"another RunError", std::make_exception_ptr(RunError(RunError::ArtifactNotReady{"cancelled"})), false},
        {"another error named like one", std::make_exception_ptr(std::runtime_error("cancelled")), false},
        {"no error", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRunCancellation(c.thrown), c.cancellation);
    }
}

}  // namespace
}  // namespace corvane
