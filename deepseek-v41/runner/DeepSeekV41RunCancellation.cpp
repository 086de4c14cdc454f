/*
 * Keeps the first stop reason under a mutex, so that a stop from one thread is seen by checks on
 * another.
 */
#include "deepseek-v41/runner/DeepSeekV41RunCancellation.hpp"

#include "platform/errors/CancellationError.hpp"

namespace corvane {

void DeepSeekV41RunCancellation::checkExecution() const {
    // The reason comes back as a copy, so the lock is already released when this throws.
    if (stopReasonRecorded()) throw CancellationError();
}

std::optional<std::string> DeepSeekV41RunCancellation::stopReasonRecorded() const {
    std::lock_guard guard(stopLock_);
    return stopReason_;
}

void DeepSeekV41RunCancellation::stopExecution(const std::string& reason) {
    std::lock_guard guard(stopLock_);
    if (!stopReason_) stopReason_ = reason;
}

}  // namespace corvane
