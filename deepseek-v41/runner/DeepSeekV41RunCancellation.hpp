// The cross-thread state of one V4.1 run: the shared run cancellation (latch, payload-flow meter,
// first over-budget peak and first artifact failure, the outcome rule) whose stops record the stop
// reason that the model's own checks observe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "runners/cancellation/RunCancellation.hpp"

namespace corvane {

using DeepSeekV41RunOutcome = RunOutcome;

class DeepSeekV41RunCancellation final : public RunCancellation {
public:
    // A clear latch and a payload-flow meter whose timer runs from now.
    DeepSeekV41RunCancellation() = default;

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
