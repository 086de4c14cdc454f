#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"

#include <malloc.h>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

DeepSeekV4BoundaryReclaimPolicy::DeepSeekV4BoundaryReclaimPolicy(std::uint64_t budgetBytes)
    : thresholdBytes_(budgetBytes - budgetBytes / 10) {}

void DeepSeekV4BoundaryReclaimPolicy::observe(std::uint64_t footprintBytes) {
    const std::lock_guard lock(lock_);
    observedFootprintBytes_ = footprintBytes;
}

bool DeepSeekV4BoundaryReclaimPolicy::shouldReclaim() const {
    if (!thresholdBytes_) {
        return true;
    }
    const std::lock_guard lock(lock_);
    return observedFootprintBytes_ >= *thresholdBytes_;
}

void reclaimAtBoundary(DeepSeekV4PhaseAccounting* phaseAccounting) {
    const deepseekV4::ExclusiveCharge charge(phaseAccounting, DeepSeekV4PhaseAccounting::Phase::reclaim);
    tensor::clear_cache();
    ::malloc_trim(0);
}

}  // namespace corvane
