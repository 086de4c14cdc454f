// The cross-thread state of one V4.1 run: the cancellation latch, the execution stop the model's
// checks observe, and the run's payload-flow meter. A run is stopped for one of four causes (the
// user cancels, the event consumer goes away, the footprint passes the declared budget, the
// workload reports an impossible progress); the first over-budget peak and the first artifact
// failure are kept so that the run ends with the right outcome (see outcome()).
//
// Every stop records its cause under the lock, releases it, sets the latch, then records the stop
// reason "generation stopped": a thread that sees the latch set can already read the cause.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runners/RunPayloadFlowMeter.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

// How a run's event stream ends.
struct DeepSeekV41RunOutcome {
    enum class Kind { finished, cancelled, failed };
    Kind kind = Kind::finished;
    // The error the stream ends with (failed only).
    std::exception_ptr error;
};

class DeepSeekV41RunCancellation {
public:
    static constexpr const char* stopReason = "generation stopped";

    // A clear latch and a payload-flow meter whose timer runs from now.
    DeepSeekV41RunCancellation();
    DeepSeekV41RunCancellation(const DeepSeekV41RunCancellation&) = delete;
    DeepSeekV41RunCancellation& operator=(const DeepSeekV41RunCancellation&) = delete;

    // The user's cancel and the end of the event stream. Any thread; idempotent.
    void cancel();
    // Records the first peak that passed the budget, then stops the run.
    void cancelForOverBudget(std::uint64_t peakBytes);
    // Records the first artifact failure, then stops the run.
    void cancelForArtifactFailure(const std::string& reason);

    // RunError cancelled once the latch is set, then CancellationError once a stop reason is
    // recorded.
    void throwIfStopped() const;
    // CancellationError once a stop reason is recorded: the model's own check.
    void checkExecution() const;

    bool isCancelled() const { return latch_->isCancelled(); }
    std::optional<std::string> stopReasonRecorded() const;
    std::optional<std::uint64_t> overBudgetPeak() const;
    std::optional<std::string> artifactFailureReason() const;

    // The run's end. A run that returned finishes, whatever the latch says. A run that threw ends
    // with budgetExceeded when a peak was recorded, else artifactNotReady when an artifact failure
    // was, else cancelled when it threw a cancellation or the latch is set, else its own error.
    DeepSeekV41RunOutcome outcome(std::exception_ptr thrown, std::uint64_t declaredBudgetBytes) const;

    const std::shared_ptr<RunCancellationLatch>& latch() const { return latch_; }
    const std::shared_ptr<RunPayloadFlowMeter>& payloadFlow() const { return payloadFlow_; }

private:
    void stop();

    const std::shared_ptr<RunCancellationLatch> latch_;
    const std::shared_ptr<RunPayloadFlowMeter> payloadFlow_;
    mutable std::mutex lock_;
    std::optional<std::uint64_t> overBudgetPeak_;
    std::optional<std::string> artifactFailureReason_;
    std::optional<std::string> stopReason_;
};

// Ends a run's event stream by its outcome: `finished` or `cancelled` with the summary, then the
// end; or the end with the error.
void endV41RunEvents(const AsyncStream<RunEvent>::Continuation& events, const DeepSeekV41RunOutcome& outcome,
                     RunSummary summary);

}  // namespace corvane
