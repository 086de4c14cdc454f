// The meeting point of a DeepSeek run's stopping threads and its decode thread. It keeps the first
// cancellation reason, knows the expert backend of the layer step now running, the run's expert
// residency and the run's read pipeline, and on cancel ends their reads at once (the pipeline is
// shut down: every read not landed ends, its waiters wake with the cancellation, and its threads
// stop). It also carries the run's boundary reclaim policy. One per run, shared by the runner, the
// session and its layer steps.
//
// Threads: `cancel` and `setResidency` from any thread; everything else on the decode thread. The
// control's lock guards only its own fields and is released before a backend, the residency or a
// pool is called, so it is never held together with theirs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "deepseek-v4/execution/DeepSeekV4ExpertResidency.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// Decides whether a layer boundary gives the array library's buffer cache back; the control only
// carries it for the session.
class DeepSeekV4BoundaryReclaimPolicy;

class DeepSeekV4ExecutionControl {
public:
    // No reason, no active backend, no residency.
    explicit DeepSeekV4ExecutionControl(std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> boundaryReclaim);
    DeepSeekV4ExecutionControl(const DeepSeekV4ExecutionControl&) = delete;
    DeepSeekV4ExecutionControl& operator=(const DeepSeekV4ExecutionControl&) = delete;

    // Installs the residency (or clears it with null), so that cancel reaches its pool and backends.
    void setResidency(std::shared_ptr<DeepSeekV4ExpertResidency> residency);
    std::shared_ptr<DeepSeekV4ExpertResidency> residency() const;
    // Installs the run's read pipeline (null clears it), so that cancel shuts it down; installed
    // after a cancel, it is shut down at once.
    void setReadPipeline(std::shared_ptr<ReadPipeline> pipeline);

    // Records `reason` unless a reason is already recorded, then cancels the active backend and the
    // residency and shuts the read pipeline down with the recorded (first) reason. Never throws;
    // every repetition cancels again.
    void cancel(const std::string& reason) noexcept;
    // CancellationError once a reason is recorded (the reason is not carried).
    void checkCancellation() const;
    // A callback that runs checkCancellation, for the units and layers that take a callback. It
    // keeps the control alive.
    static std::function<void()> cancellationCheck(std::shared_ptr<const DeepSeekV4ExecutionControl> control);

    // Registers a layer step's backend, replacing any earlier one. When a reason is already
    // recorded it cancels `backend` with it instead and throws CancellationError; the registered
    // backend then stays as it was. Whichever of this and cancel comes first, the backend ends up
    // cancelled once both have run.
    void setActiveBackend(std::shared_ptr<PipelinedRoutedExpertBackend> backend);
    // Clears the registered backend only when it is this very object.
    void clearActiveBackend(const std::shared_ptr<PipelinedRoutedExpertBackend>& backend);

    std::shared_ptr<PipelinedRoutedExpertBackend> activeBackend() const;
    std::optional<std::string> cancellationReason() const;
    const std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy>& boundaryReclaim() const { return boundaryReclaim_; }

private:
    mutable std::mutex lock_;
    std::optional<std::string> cancellationReason_;
    std::shared_ptr<PipelinedRoutedExpertBackend> activeBackend_;
    std::shared_ptr<DeepSeekV4ExpertResidency> residency_;
    std::shared_ptr<ReadPipeline> pipeline_;
    const std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> boundaryReclaim_;
};

}  // namespace corvane
