#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"

#include <utility>

#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

bool isCancellation(const std::exception_ptr& thrown) {
    if (holdsCancellationError(thrown)) return true;
    try {
        std::rethrow_exception(thrown);
    } catch (const RunError& error) {
        return std::holds_alternative<RunError::Cancelled>(error.errorCase());
    } catch (...) {
        return false;
    }
}

}  // namespace

DeepSeekV4RunCancellation::DeepSeekV4RunCancellation(std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> boundaryReclaim)
    : latch_(std::make_shared<RunCancellationLatch>()),
      payloadFlow_(std::make_shared<RunPayloadFlowMeter>()),
      executionControl_(std::make_shared<DeepSeekV4ExecutionControl>(std::move(boundaryReclaim))) {
    payloadFlow_->start();
}

void DeepSeekV4RunCancellation::stop() {
    latch_->cancel();
    executionControl_->cancel(stopReason);
}

void DeepSeekV4RunCancellation::cancel() { stop(); }

void DeepSeekV4RunCancellation::cancelForOverBudget(std::uint64_t peakBytes) {
    {
        std::lock_guard guard(lock_);
        if (!overBudgetPeak_) overBudgetPeak_ = peakBytes;
    }
    stop();
}

void DeepSeekV4RunCancellation::cancelForArtifactFailure(const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        if (!artifactFailureReason_) artifactFailureReason_ = reason;
    }
    stop();
}

bool DeepSeekV4RunCancellation::stopIfOverBudget(std::uint64_t peakFootprintBytes, std::uint64_t declaredBudgetBytes) {
    if (peakFootprintBytes <= declaredBudgetBytes) return false;
    cancelForOverBudget(peakFootprintBytes);
    return true;
}

void DeepSeekV4RunCancellation::throwIfStopped() const {
    latch_->throwIfCancelled();
    executionControl_->checkCancellation();
}

std::function<void()> DeepSeekV4RunCancellation::stopCheck(
    std::shared_ptr<const DeepSeekV4RunCancellation> cancellation) {
    return [cancellation = std::move(cancellation)] { cancellation->throwIfStopped(); };
}

std::optional<std::uint64_t> DeepSeekV4RunCancellation::overBudgetPeak() const {
    std::lock_guard guard(lock_);
    return overBudgetPeak_;
}

std::optional<std::string> DeepSeekV4RunCancellation::artifactFailureReason() const {
    std::lock_guard guard(lock_);
    return artifactFailureReason_;
}

DeepSeekV4RunOutcome DeepSeekV4RunCancellation::outcome(std::exception_ptr thrown,
                                                        std::uint64_t declaredBudgetBytes) const {
    using Kind = DeepSeekV4RunOutcome::Kind;
    if (!thrown) return {Kind::finished, nullptr};
    // Two lock sections, the peak first.
    if (const auto peak = overBudgetPeak()) {
        return {Kind::failed, std::make_exception_ptr(RunError(RunError::BudgetExceeded{*peak, declaredBudgetBytes}))};
    }
    if (auto reason = artifactFailureReason()) {
        return {Kind::failed, std::make_exception_ptr(RunError(RunError::ArtifactNotReady{std::move(*reason)}))};
    }
    if (isCancellation(thrown) || latch_->isCancelled()) return {Kind::cancelled, nullptr};
    return {Kind::failed, std::move(thrown)};
}

void endRunEvents(const AsyncStream<RunEvent>::Continuation& events, const DeepSeekV4RunOutcome& outcome,
                  RunSummary summary) {
    switch (outcome.kind) {
        case DeepSeekV4RunOutcome::Kind::finished:
            (void)events.yield({RunEvent::Finished{std::move(summary)}});
            events.finish();
            return;
        case DeepSeekV4RunOutcome::Kind::cancelled:
            (void)events.yield({RunEvent::Cancelled{std::move(summary)}});
            events.finish();
            return;
        case DeepSeekV4RunOutcome::Kind::failed:
            events.finish(outcome.error);
            return;
    }
}

}  // namespace corvane
