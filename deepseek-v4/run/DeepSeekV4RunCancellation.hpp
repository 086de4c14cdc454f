// The cross-thread state of one DeepSeek run: the cancellation latch, the execution control shared
// with the model, and the run's payload-flow meter. It stops the run for one of four causes (the
// user cancels, the event consumer goes away, the footprint passes the declared budget, the
// artifact workload fails) and remembers the first over-budget peak and the first artifact
// failure, so that the run ends with the right outcome (see outcome()).
//
// Every stop records its cause under the lock, releases it, sets the latch, then cancels the
// execution control with "generation stopped": a thread that sees the latch set can already read
// the cause. The three locks (this one, the latch's and the control's) are never held together.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"
#include "runners/RunPayloadFlowMeter.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

// How a run's event stream ends.
struct DeepSeekV4RunOutcome {
    enum class Kind { finished, cancelled, failed };
    Kind kind = Kind::finished;
    // The error the stream ends with (failed only).
    std::exception_ptr error;
};

class DeepSeekV4RunCancellation {
public:
    // The reason every stop gives the execution control.
    static constexpr const char* stopReason = "generation stopped";

    // A clear latch, a payload-flow meter whose timer runs from now, no cause recorded, and an
    // execution control over the run's reclaim policy.
    explicit DeepSeekV4RunCancellation(std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> boundaryReclaim);
    DeepSeekV4RunCancellation(const DeepSeekV4RunCancellation&) = delete;
    DeepSeekV4RunCancellation& operator=(const DeepSeekV4RunCancellation&) = delete;

    // The user's cancel and the end of the event stream. Any thread; idempotent.
    void cancel();
    // Records the first peak that passed the budget, then stops the run.
    void cancelForOverBudget(std::uint64_t peakBytes);
    // Records the first artifact failure, then stops the run.
    void cancelForArtifactFailure(const std::string& reason);
    // A telemetry sample's check: stops the run for its budget when the peak is above the declared
    // budget (an equal peak does not stop it). Returns whether it stopped.
    bool stopIfOverBudget(std::uint64_t peakFootprintBytes, std::uint64_t declaredBudgetBytes);

    // RunError cancelled once the latch is set, then CancellationError once the control has a
    // reason. The engines check both before each phase, pass and token.
    void throwIfStopped() const;
    // throwIfStopped as a callback for long-running artifact work; it keeps this object alive.
    static std::function<void()> stopCheck(std::shared_ptr<const DeepSeekV4RunCancellation> cancellation);

    bool isCancelled() const { return latch_->isCancelled(); }
    std::optional<std::uint64_t> overBudgetPeak() const;
    std::optional<std::string> artifactFailureReason() const;

    // The run's end. A run that returned (no error) finishes, whatever the latch says. A run that
    // threw ends with budgetExceeded when a peak was recorded, else with artifactNotReady when an
    // artifact failure was, else as cancelled when it threw a cancellation or the latch is set,
    // else with its own error.
    DeepSeekV4RunOutcome outcome(std::exception_ptr thrown, std::uint64_t declaredBudgetBytes) const;

    const std::shared_ptr<RunCancellationLatch>& latch() const { return latch_; }
    const std::shared_ptr<DeepSeekV4ExecutionControl>& executionControl() const { return executionControl_; }
    const std::shared_ptr<RunPayloadFlowMeter>& payloadFlow() const { return payloadFlow_; }

private:
    // Sets the latch, then cancels the control; called with no lock held.
    void stop();

    const std::shared_ptr<RunCancellationLatch> latch_;
    const std::shared_ptr<RunPayloadFlowMeter> payloadFlow_;
    mutable std::mutex lock_;
    std::optional<std::uint64_t> overBudgetPeak_;
    std::optional<std::string> artifactFailureReason_;
    const std::shared_ptr<DeepSeekV4ExecutionControl> executionControl_;
};

// Ends a run's event stream by its outcome: `finished` or `cancelled` with the summary, then the
// end; or the end with the error.
void endRunEvents(const AsyncStream<RunEvent>::Continuation& events, const DeepSeekV4RunOutcome& outcome,
                  RunSummary summary);

}  // namespace corvane
