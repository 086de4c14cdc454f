#include "deepseek-v41/runner/DeepSeekV41RunCancellation.hpp"

#include <utility>

#include "deepseek-v41/runner/DeepSeekV41EngineUtilities.hpp"
#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

DeepSeekV41RunCancellation::DeepSeekV41RunCancellation()
    : latch_(std::make_shared<RunCancellationLatch>()), payloadFlow_(std::make_shared<RunPayloadFlowMeter>()) {
    payloadFlow_->start();
}

void DeepSeekV41RunCancellation::stop() {
    latch_->cancel();
    std::lock_guard guard(lock_);
    if (!stopReason_) stopReason_ = stopReason;
}

void DeepSeekV41RunCancellation::cancel() { stop(); }

void DeepSeekV41RunCancellation::cancelForOverBudget(std::uint64_t peakBytes) {
    {
        std::lock_guard guard(lock_);
        if (!overBudgetPeak_) overBudgetPeak_ = peakBytes;
    }
    stop();
}

void DeepSeekV41RunCancellation::cancelForArtifactFailure(const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        if (!artifactFailureReason_) artifactFailureReason_ = reason;
    }
    stop();
}

void DeepSeekV41RunCancellation::throwIfStopped() const {
    latch_->throwIfCancelled();
    checkExecution();
}

void DeepSeekV41RunCancellation::checkExecution() const {
    if (stopReasonRecorded()) throw CancellationError();
}

std::optional<std::string> DeepSeekV41RunCancellation::stopReasonRecorded() const {
    std::lock_guard guard(lock_);
    return stopReason_;
}

std::optional<std::uint64_t> DeepSeekV41RunCancellation::overBudgetPeak() const {
    std::lock_guard guard(lock_);
    return overBudgetPeak_;
}

std::optional<std::string> DeepSeekV41RunCancellation::artifactFailureReason() const {
    std::lock_guard guard(lock_);
    return artifactFailureReason_;
}

DeepSeekV41RunOutcome DeepSeekV41RunCancellation::outcome(std::exception_ptr thrown,
                                                          std::uint64_t declaredBudgetBytes) const {
    using Kind = DeepSeekV41RunOutcome::Kind;
    if (!thrown) return {Kind::finished, nullptr};
    if (const auto peak = overBudgetPeak()) {
        return {Kind::failed, std::make_exception_ptr(RunError(RunError::BudgetExceeded{*peak, declaredBudgetBytes}))};
    }
    if (auto reason = artifactFailureReason()) {
        return {Kind::failed, std::make_exception_ptr(RunError(RunError::ArtifactNotReady{std::move(*reason)}))};
    }
    if (isCancellationError(thrown) || latch_->isCancelled()) return {Kind::cancelled, nullptr};
    return {Kind::failed, std::move(thrown)};
}

void endV41RunEvents(const AsyncStream<RunEvent>::Continuation& events, const DeepSeekV41RunOutcome& outcome,
                     RunSummary summary) {
    switch (outcome.kind) {
        case DeepSeekV41RunOutcome::Kind::finished:
            (void)events.yield({RunEvent::Finished{std::move(summary)}});
            events.finish();
            return;
        case DeepSeekV41RunOutcome::Kind::cancelled:
            (void)events.yield({RunEvent::Cancelled{std::move(summary)}});
            events.finish();
            return;
        case DeepSeekV41RunOutcome::Kind::failed:
            events.finish(outcome.error);
            return;
    }
}

}  // namespace corvane
