// The cross-thread state of one DeepSeek V4 run: the shared run cancellation (latch, payload-flow
// meter, first over-budget peak and first artifact failure, the outcome rule) whose stops cancel the
// run's execution control, which the model's layers check and which wakes the active expert
// backends and the run's expert residency at once.
#pragma once

#include <memory>
#include <string>

#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"
#include "runners/cancellation/RunCancellation.hpp"

namespace corvane {

using DeepSeekV4RunOutcome = RunOutcome;

class DeepSeekV4RunCancellation final : public RunCancellation {
public:
    // A clear latch, a payload-flow meter whose timer runs from now, no cause recorded, and an
    // execution control over the run's reclaim policy.
    explicit DeepSeekV4RunCancellation(std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> boundaryReclaim);

    // CancellationError once the control has a reason (a stop's, or the workload teardown's).
    void checkExecution() const override;

    const std::shared_ptr<DeepSeekV4ExecutionControl>& executionControl() const { return executionControl_; }

private:
    // Cancels the control; it keeps the first reason it was given.
    void stopExecution(const std::string& reason) override;

    const std::shared_ptr<DeepSeekV4ExecutionControl> executionControl_;
};

}  // namespace corvane
