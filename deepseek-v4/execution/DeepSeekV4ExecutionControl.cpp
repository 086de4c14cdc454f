/*
 * Fields that change are read and replaced under one lock, while methods of the backend, residency
 * and pipeline are called on local copies after it is released. Cancel records the reason and
 * copies the installed objects in one critical section; the pipeline and backend setters look for
 * a reason in the same section in which they store their object. Whichever of the two comes second
 * therefore sees the other's write and does the stopping.
 */
#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"

#include <utility>

#include "platform/errors/CancellationError.hpp"

namespace corvane {

DeepSeekV4ExecutionControl::DeepSeekV4ExecutionControl(std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> boundaryReclaim)
    : boundaryReclaim_(std::move(boundaryReclaim)) {}

void DeepSeekV4ExecutionControl::setResidency(std::shared_ptr<DeepSeekV4ExpertResidency> residency) {
    std::lock_guard guard(lock_);
    residency_ = std::move(residency);
}

std::shared_ptr<DeepSeekV4ExpertResidency> DeepSeekV4ExecutionControl::residency() const {
    std::lock_guard guard(lock_);
    return residency_;
}

void DeepSeekV4ExecutionControl::setReadPipeline(std::shared_ptr<ReadPipeline> pipeline) {
    std::optional<std::string> recorded;
    {
        std::lock_guard guard(lock_);
        pipeline_ = pipeline;
        recorded = cancellationReason_;
    }
    // The pipeline stays installed after this shutdown, so a further cancel calls shutdown on it
    // again. Unlike in cancel, an exception from it reaches the caller here.
    if (pipeline && recorded) pipeline->shutdown(*recorded);
}

void DeepSeekV4ExecutionControl::cancel(const std::string& reason) noexcept {
    std::string recorded;
    std::shared_ptr<PipelinedRoutedExpertBackend> backend;
    std::shared_ptr<DeepSeekV4ExpertResidency> residency;
    std::shared_ptr<ReadPipeline> pipeline;
    {
        std::lock_guard guard(lock_);
        // After "generation stopped", a cancel with "V4 workload teardown" changes nothing here
        // and passes "generation stopped" on again.
        if (!cancellationReason_) cancellationReason_ = reason;
        recorded = *cancellationReason_;
        // The copies share ownership, so a backend cleared by the decode thread once the lock is
        // released still lives through its cancel.
        backend = activeBackend_;
        residency = residency_;
        pipeline = pipeline_;
    }
    // Outside the lock: each of these takes its own.
    try {
        if (backend) backend->cancel(recorded);
    } catch (...) {
        // A backend whose reads cannot be cancelled is stopped by the pipeline's shutdown below.
    }
    // Needs no try block because the residency's cancel is itself noexcept.
    if (residency) residency->cancel(recorded);
    try {
        if (pipeline) pipeline->shutdown(recorded);
    } catch (...) {
        // Shutting down only ends reads; a device that fails to stop leaves nothing to do here.
    }
}

void DeepSeekV4ExecutionControl::checkCancellation() const {
    std::lock_guard guard(lock_);
    if (cancellationReason_) throw CancellationError();
}

std::function<void()> DeepSeekV4ExecutionControl::cancellationCheck(
    std::shared_ptr<const DeepSeekV4ExecutionControl> control) {
    return [control = std::move(control)] { control->checkCancellation(); };
}

void DeepSeekV4ExecutionControl::setActiveBackend(std::shared_ptr<PipelinedRoutedExpertBackend> backend) {
    std::optional<std::string> recorded;
    {
        std::lock_guard guard(lock_);
        if (!cancellationReason_) {
            // Moved from only on the path that returns, so a refused backend is still there to be
            // cancelled below.
            activeBackend_ = std::move(backend);
            return;
        }
        recorded = cancellationReason_;
    }
    try {
        if (backend) backend->cancel(*recorded);
    } catch (...) {
        // The cancellation below is what the caller hears of.
    }
    throw CancellationError();
}

void DeepSeekV4ExecutionControl::clearActiveBackend(const std::shared_ptr<PipelinedRoutedExpertBackend>& backend) {
    std::lock_guard guard(lock_);
    // The identity test keeps a step's late cleanup from dropping a backend registered after its
    // own.
    if (activeBackend_ == backend) activeBackend_.reset();
}

std::shared_ptr<PipelinedRoutedExpertBackend> DeepSeekV4ExecutionControl::activeBackend() const {
    std::lock_guard guard(lock_);
    return activeBackend_;
}

std::optional<std::string> DeepSeekV4ExecutionControl::cancellationReason() const {
    std::lock_guard guard(lock_);
    return cancellationReason_;
}

}  // namespace corvane
