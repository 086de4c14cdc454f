/*
 * One mutex guards the reason: a stop writes it, and the model's check reads it and throws once it
 * is there.
 */
#include "runners/cancellation/StopReasonCancellation.hpp"

#include "platform/errors/CancellationError.hpp"

namespace corvane {

void StopReasonCancellation::checkExecution() const {
    // Presence counts, not content: an empty recorded reason throws too.
    if (stopReasonRecorded()) throw CancellationError();
}

std::optional<std::string> StopReasonCancellation::stopReasonRecorded() const {
    std::lock_guard guard(stopLock_);
    return stopReason_;
}

void StopReasonCancellation::stopExecution(const std::string& reason) {
    std::lock_guard guard(stopLock_);
    if (!stopReason_) stopReason_ = reason;
}

}  // namespace corvane
