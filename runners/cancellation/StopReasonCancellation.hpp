// A run cancellation whose execution stop is a recorded reason: the shared run cancellation (latch,
// payload-flow meter, first over-budget peak and first artifact failure, the outcome rule) for a
// family whose model checks a stop reason rather than an execution control of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runners/cancellation/RunCancellation.hpp"

namespace corvane {

class StopReasonCancellation final : public RunCancellation {
public:
    // A clear latch and a payload-flow meter whose timer runs from now.
    StopReasonCancellation() = default;
    // Over a latch and a payload-flow meter its runner made.
    StopReasonCancellation(std::shared_ptr<RunCancellationLatch> latch,
                           std::shared_ptr<RunPayloadFlowMeter> payloadFlow)
        : RunCancellation(std::move(latch), std::move(payloadFlow)) {}

    // CancellationError once a stop reason is recorded: the model's own check.
    void checkExecution() const override;
    std::optional<std::string> stopReasonRecorded() const;

private:
    // Records the reason; the first one stays.
    void stopExecution(const std::string& reason) override;

    mutable std::mutex stopLock_;
    std::optional<std::string> stopReason_;
};

}  // namespace corvane
