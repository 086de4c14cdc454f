// Timing of the artifact's brackets (tile adoption, staging, block weights): elapsed time less the
// growth of the GPU wait and submit brackets meanwhile (never below 0), charged to one phase of the
// run's accounting.
#pragma once

#include <cstdint>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane::v41timing {

class GPUBaseline {
public:
    explicit GPUBaseline(DeepSeekV4PhaseAccounting* accounting)
        : accounting_(accounting), gpu_(gpuNanoseconds(accounting)), start_(MonotonicClock::nowNanoseconds()) {}

    // Adds the elapsed time less the GPU growth and less `overlap` (never below 0) to `phase`.
    void charge(DeepSeekV4PhaseAccounting::Phase phase, std::uint64_t overlap = 0) const {
        if (!accounting_) return;
        const std::uint64_t elapsed = MonotonicClock::nowNanoseconds() - start_;
        const std::uint64_t gpuNow = gpuNanoseconds(accounting_);
        const std::uint64_t gpuGrowth = gpuNow > gpu_ ? gpuNow - gpu_ : 0;
        std::uint64_t booked = elapsed > gpuGrowth ? elapsed - gpuGrowth : 0;
        booked = booked > overlap ? booked - overlap : 0;
        accounting_->add(phase, booked);
    }

private:
    static std::uint64_t gpuNanoseconds(DeepSeekV4PhaseAccounting* accounting) {
        return accounting ? accounting->layerSetupGPUBaseline() : 0;
    }

    DeepSeekV4PhaseAccounting* accounting_;
    std::uint64_t gpu_;
    std::uint64_t start_;
};

}  // namespace corvane::v41timing
