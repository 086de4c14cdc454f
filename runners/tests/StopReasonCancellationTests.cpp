// The stop-reason cancellation: every stop leaves the reason the model's checks observe, the run's
// checks see the latch before that reason, and the run's outcome follows the shared rule.
#include "runners/cancellation/StopReasonCancellation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

TEST(StopReasonCancellation, EveryStopLeavesTheReasonTheModelChecks) {
    struct Case {
        std::string name;
        std::function<void(StopReasonCancellation&)> stop;
        std::string outcome;
    };
    // Each stop is paired with the outcome it must lead to. The over-budget stop carries only the
    // peak of 4'001; the budget of 4'000 in its sentence comes from the later call for the
    // outcome.
    const std::vector<Case> cases{
        {"the user's cancel", [](StopReasonCancellation& c) { c.cancel(); }, "cancelled"},
        {"the sentry's peak", [](StopReasonCancellation& c) { c.cancelForOverBudget(4'001); },
         RunError(RunError::BudgetExceeded{4'001, 4'000}).what()},
        {"an impossible block progress",
         [](StopReasonCancellation& c) {
             c.cancelForArtifactFailure("the V4.1 workload reported an invalid block progress boundary");
         },
         RunError(RunError::ArtifactNotReady{"the V4.1 workload reported an invalid block progress boundary"}).what()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopReasonCancellation cancellation;
        EXPECT_NO_THROW(cancellation.throwIfStopped());
        EXPECT_EQ(cancellation.stopReasonRecorded(), std::nullopt);
        c.stop(cancellation);
        // Stopping a second time must neither throw nor change the reason or the outcome.
        c.stop(cancellation);
        EXPECT_EQ(cancellation.stopReasonRecorded(), "generation stopped");
        // The two checks throw different types for the same stop: this one a CancellationError,
        // and the run's own check below a RunError holding Cancelled.
        EXPECT_THROW(cancellation.checkExecution(), CancellationError);
        try {
            cancellation.throwIfStopped();
            ADD_FAILURE() << "a stopped run passed its check";
        } catch (const RunError& error) {
            EXPECT_TRUE(std::holds_alternative<RunError::Cancelled>(error.errorCase()));
        }
        // The same CancellationError goes in for each case, so the differing outcomes can come
        // only from what the stop recorded. A peak over the budget must come out as that error and
        // not as a plain cancel.
        const RunOutcome outcome = cancellation.outcome(std::make_exception_ptr(CancellationError()), 4'000);
        // An outcome that is neither cancelled nor carries an error leaves this empty, which
        // matches no case and fails the comparison.
        std::string seen = outcome.kind == RunOutcome::Kind::cancelled ? "cancelled" : "";
        if (outcome.error) {
            try {
                std::rethrow_exception(outcome.error);
            } catch (const RunError& error) {
                seen = error.what();
            }
        }
        EXPECT_EQ(seen, c.outcome);
    }
}

}  // namespace
}  // namespace corvane
