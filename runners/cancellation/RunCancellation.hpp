// The cross-thread state of one run, as every DeepSeek runner keeps it: the cancellation latch, the
// run's payload-flow meter, and the first over-budget peak and first artifact failure, so that the
// run ends with the right outcome (see outcome()). A run is stopped for one of four causes: the user
// cancels, the event consumer goes away, the footprint passes the declared budget, or the artifact
// workload fails.
//
// Every stop records its cause under the lock, releases it, sets the latch, then hands the family's
// execution stop the reason "generation stopped": a thread that sees the latch set can already read
// the cause. The lock, the latch's lock and whatever lock the execution stop takes are never held
// together. What the execution stop reaches (the model's own checks, expert backends to wake) is
// the family's: a family derives from this class and gives stopExecution and checkExecution.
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
struct RunOutcome {
    enum class Kind { finished, cancelled, failed };
    Kind kind = Kind::finished;
    // The error the stream ends with (failed only).
    std::exception_ptr error;
};

class RunCancellation {
public:
    // The reason every stop gives the execution stop.
    static constexpr const char* stopReason = "generation stopped";

    RunCancellation(const RunCancellation&) = delete;
    RunCancellation& operator=(const RunCancellation&) = delete;
    virtual ~RunCancellation() = default;

    // The user's cancel and the end of the event stream. Any thread; idempotent.
    void cancel();
    // Records the first peak that passed the budget (a later one never replaces it), then stops.
    void cancelForOverBudget(std::uint64_t peakBytes);
    // Records the first artifact failure (a later one never replaces it), then stops.
    void cancelForArtifactFailure(const std::string& reason);
    // A telemetry sample's check: stops the run for its budget when the peak is above the declared
    // budget (an equal peak does not stop it). Returns whether it stopped.
    bool stopIfOverBudget(std::uint64_t peakFootprintBytes, std::uint64_t declaredBudgetBytes);

    // RunError cancelled once the latch is set, then the family's checkExecution. The engines check
    // before each phase, pass and token.
    void throwIfStopped() const;
    // CancellationError once the execution stop holds a reason: the model's own check.
    virtual void checkExecution() const = 0;
    // throwIfStopped as a callback for long-running work; it keeps the cancellation alive.
    static std::function<void()> stopCheck(std::shared_ptr<const RunCancellation> cancellation);

    bool isCancelled() const { return latch_->isCancelled(); }
    // Each read in its own lock section.
    std::optional<std::uint64_t> overBudgetPeak() const;
    std::optional<std::string> artifactFailureReason() const;

    // The run's end. A run that returned (no error) finishes, whatever the latch says. A run that
    // threw ends with budgetExceeded when a peak was recorded, else with artifactNotReady when an
    // artifact failure was, else as cancelled when it threw a cancellation or the latch is set,
    // else with its own error.
    RunOutcome outcome(std::exception_ptr thrown, std::uint64_t declaredBudgetBytes) const;

    const std::shared_ptr<RunCancellationLatch>& latch() const { return latch_; }
    const std::shared_ptr<RunPayloadFlowMeter>& payloadFlow() const { return payloadFlow_; }

protected:
    // A clear latch, no cause recorded, and a payload-flow meter whose timer runs from now (until
    // the engine finishes it; cancelling does not stop it).
    RunCancellation();
    // Over a latch and a payload-flow meter its runner made (the meter's timer is the runner's).
    RunCancellation(std::shared_ptr<RunCancellationLatch> latch, std::shared_ptr<RunPayloadFlowMeter> payloadFlow);

    // The family's stop, after the latch is set and with no lock of this object held; called once
    // per stop, so it keeps the first reason itself.
    virtual void stopExecution(const std::string& reason) = 0;

private:
    void stop();

    const std::shared_ptr<RunCancellationLatch> latch_;
    const std::shared_ptr<RunPayloadFlowMeter> payloadFlow_;
    mutable std::mutex lock_;
    std::optional<std::uint64_t> overBudgetPeak_;
    std::optional<std::string> artifactFailureReason_;
};

// True for the platform's CancellationError and for RunError cancelled; false for anything else (an
// empty pointer included).
bool isRunCancellation(const std::exception_ptr& thrown);

// Ends a run's event stream by its outcome: `finished` or `cancelled` with the summary, then the
// end; or the end with the error.
void endRunEvents(const AsyncStream<RunEvent>::Continuation& events, const RunOutcome& outcome, RunSummary summary);

}  // namespace corvane
