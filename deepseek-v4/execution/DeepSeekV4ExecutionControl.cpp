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

void DeepSeekV4ExecutionControl::cancel(const std::string& reason) noexcept {
    std::string recorded;
    std::shared_ptr<PagedRoutedExpertBackend> backend;
    std::shared_ptr<DeepSeekV4ExpertResidency> residency;
    {
        std::lock_guard guard(lock_);
        if (!cancellationReason_) cancellationReason_ = reason;
        recorded = *cancellationReason_;
        backend = activeBackend_;
        residency = residency_;
    }
    // Outside the lock: each of these takes its own.
    if (backend) backend->cancel(recorded);
    if (residency) residency->cancel(recorded);
}

void DeepSeekV4ExecutionControl::checkCancellation() const {
    std::lock_guard guard(lock_);
    if (cancellationReason_) throw CancellationError();
}

std::function<void()> DeepSeekV4ExecutionControl::cancellationCheck(
    std::shared_ptr<const DeepSeekV4ExecutionControl> control) {
    return [control = std::move(control)] { control->checkCancellation(); };
}

void DeepSeekV4ExecutionControl::setActiveBackend(std::shared_ptr<PagedRoutedExpertBackend> backend) {
    std::optional<std::string> recorded;
    {
        std::lock_guard guard(lock_);
        if (!cancellationReason_) {
            activeBackend_ = std::move(backend);
            return;
        }
        recorded = cancellationReason_;
    }
    if (backend) backend->cancel(*recorded);
    throw CancellationError();
}

void DeepSeekV4ExecutionControl::clearActiveBackend(const std::shared_ptr<PagedRoutedExpertBackend>& backend) {
    std::lock_guard guard(lock_);
    if (activeBackend_ == backend) activeBackend_.reset();
}

std::shared_ptr<PagedRoutedExpertBackend> DeepSeekV4ExecutionControl::activeBackend() const {
    std::lock_guard guard(lock_);
    return activeBackend_;
}

std::optional<std::string> DeepSeekV4ExecutionControl::cancellationReason() const {
    std::lock_guard guard(lock_);
    return cancellationReason_;
}

}  // namespace corvane
