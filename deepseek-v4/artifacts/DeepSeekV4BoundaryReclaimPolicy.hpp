// Whether a V4 run gives the array library's buffer cache and malloc's free memory back at a layer
// boundary or between output-head windows: always without a threshold, else once the last observed
// process footprint reaches 90 % of the stated budget, or leaves less room below the budget than
// the run reserved for a pass, whichever comes first. reclaimAtBoundary is the reclaim itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane {

class DeepSeekV4PhaseAccounting;

class DeepSeekV4BoundaryReclaimPolicy {
public:
    // No threshold: every boundary reclaims.
    DeepSeekV4BoundaryReclaimPolicy() = default;
    // Threshold = budget - floor(budget / 10).
    explicit DeepSeekV4BoundaryReclaimPolicy(std::uint64_t budgetBytes);

    // The runner's latest footprint sample (replaces the previous one).
    void observe(std::uint64_t footprintBytes);
    // Keeps room for a pass of `passBytes` below the budget: the threshold falls to budget -
    // passBytes (0 when the pass alone fills the budget) where that is lower, so that what the
    // allocator still holds from the last layer is given back before the next layer's arrays join
    // it. Without a threshold nothing changes.
    void reserveRoomForPass(std::uint64_t passBytes);
    bool shouldReclaim() const;
    bool reclaimsAtEveryBoundary() const { return !budgetBytes_.has_value(); }
    std::optional<std::uint64_t> thresholdBytes() const;

private:
    const std::optional<std::uint64_t> budgetBytes_;
    mutable std::mutex lock_;
    std::optional<std::uint64_t> thresholdBytes_;
    std::uint64_t observedFootprintBytes_ = 0;
};

// Clears the array library's buffer cache and returns malloc's free memory to the system
// (malloc_trim(0)); with accounting, the time less the GPU time booked meanwhile goes to the
// reclaim bracket as one event.
void reclaimAtBoundary(DeepSeekV4PhaseAccounting* phaseAccounting);

}  // namespace corvane
