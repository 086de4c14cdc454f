/*
 * Carries a stop from whichever thread asks for it to the running work, and later turns what the
 * run threw into its ending. The cancelling calls meet in stop(), which sets the latch and then
 * calls the family's hook; the work notices through throwIfStopped(). Once the run has ended,
 * outcome() weighs the recorded causes against the exception, and endRunEvents() closes the stream
 * accordingly.
 */
#include "runners/cancellation/RunCancellation.hpp"

#include <utility>
#include <variant>

#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

RunCancellation::RunCancellation()
    : latch_(std::make_shared<RunCancellationLatch>()), payloadFlow_(std::make_shared<RunPayloadFlowMeter>()) {
    // Only this constructor starts the meter; the other takes it as its runner left it.
    payloadFlow_->start();
}

RunCancellation::RunCancellation(std::shared_ptr<RunCancellationLatch> latch,
                                 std::shared_ptr<RunPayloadFlowMeter> payloadFlow)
    : latch_(std::move(latch)), payloadFlow_(std::move(payloadFlow)) {}

void RunCancellation::stop() {
    latch_->cancel();
    stopExecution(stopReason);
}

void RunCancellation::cancel() { stop(); }

void RunCancellation::cancelForOverBudget(std::uint64_t peakBytes) {
    {
        // The inner block frees the lock before stop(). The mutex is not recursive, so a
        // stopExecution that read a recorded cause would otherwise deadlock.
        std::lock_guard guard(lock_);
        // Peaks of 120 and then 150 leave 120 recorded, though both calls go on to stop().
        if (!overBudgetPeak_) overBudgetPeak_ = peakBytes;
    }
    stop();
}

void RunCancellation::cancelForArtifactFailure(const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        if (!artifactFailureReason_) artifactFailureReason_ = reason;
    }
    stop();
}

bool RunCancellation::stopIfOverBudget(std::uint64_t peakFootprintBytes, std::uint64_t declaredBudgetBytes) {
    // With a budget of 100, a peak of 100 returns false and 101 stops the run.
    if (peakFootprintBytes <= declaredBudgetBytes) return false;
    cancelForOverBudget(peakFootprintBytes);
    return true;
}

void RunCancellation::throwIfStopped() const {
    // The latch is asked first, so its error wins when the family's check would throw too.
    latch_->throwIfCancelled();
    checkExecution();
}

std::function<void()> RunCancellation::stopCheck(std::shared_ptr<const RunCancellation> cancellation) {
    return [cancellation = std::move(cancellation)] { cancellation->throwIfStopped(); };
}

std::optional<std::uint64_t> RunCancellation::overBudgetPeak() const {
    std::lock_guard guard(lock_);
    return overBudgetPeak_;
}

std::optional<std::string> RunCancellation::artifactFailureReason() const {
    std::lock_guard guard(lock_);
    return artifactFailureReason_;
}

RunOutcome RunCancellation::outcome(std::exception_ptr thrown, std::uint64_t declaredBudgetBytes) const {
    using Kind = RunOutcome::Kind;
    // A cause recorded too late to interrupt the work does not turn a completed run into a
    // failure.
    if (!thrown) return {Kind::finished, nullptr};
    // Two lock sections, the peak first.
    if (const auto peak = overBudgetPeak()) {
        // A peak of 120 against a budget of 100 ends as BudgetExceeded{120, 100}, even when the
        // run threw a cancellation; the thrown error is dropped.
        return {Kind::failed, std::make_exception_ptr(RunError(RunError::BudgetExceeded{*peak, declaredBudgetBytes}))};
    }
    if (auto reason = artifactFailureReason()) {
        return {Kind::failed, std::make_exception_ptr(RunError(RunError::ArtifactNotReady{std::move(*reason)}))};
    }
    // With the latch set, any other error counts as a result of the stop and is not reported.
    if (isRunCancellation(thrown) || latch_->isCancelled()) return {Kind::cancelled, nullptr};
    return {Kind::failed, std::move(thrown)};
}

bool isRunCancellation(const std::exception_ptr& thrown) {
    if (!thrown) return false;
    if (holdsCancellationError(thrown)) return true;
    try {
        // Rethrowing is how the type behind an exception_ptr is reached; both handlers return, so
        // nothing escapes.
        std::rethrow_exception(thrown);
    } catch (const RunError& error) {
        return std::holds_alternative<RunError::Cancelled>(error.errorCase());
    } catch (...) {
        return false;
    }
}

void endRunEvents(const AsyncStream<RunEvent>::Continuation& events, const RunOutcome& outcome, RunSummary summary) {
    switch (outcome.kind) {
        case RunOutcome::Kind::finished:
            (void)events.yield({RunEvent::Finished{std::move(summary)}});
            events.finish();
            return;
        case RunOutcome::Kind::cancelled:
            (void)events.yield({RunEvent::Cancelled{std::move(summary)}});
            events.finish();
            return;
        case RunOutcome::Kind::failed:
            // A failed run yields no closing event, and its summary goes unused.
            events.finish(outcome.error);
            return;
    }
}

}  // namespace corvane
