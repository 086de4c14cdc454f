/*
 * Decides from a budget and the last observed footprint whether memory should be given back, and
 * performs that release. The budget is fixed at construction and read without the lock, while the
 * threshold and the footprint change under it.
 */
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"

#include <malloc.h>

#include <algorithm>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

DeepSeekV4BoundaryReclaimPolicy::DeepSeekV4BoundaryReclaimPolicy(std::uint64_t budgetBytes)
    : budgetBytes_(budgetBytes), thresholdBytes_(budgetBytes - budgetBytes / 10) {}

void DeepSeekV4BoundaryReclaimPolicy::observe(std::uint64_t footprintBytes) {
    const std::lock_guard lock(lock_);
    observedFootprintBytes_ = footprintBytes;
}

void DeepSeekV4BoundaryReclaimPolicy::reserveRoomForPass(std::uint64_t passBytes) {
    if (!budgetBytes_) return;
    // The threshold only ever falls. With budget 100 it starts at 90; a pass of 30 lowers it to
    // 70, and a later pass of 5 leaves it there.
    const std::uint64_t room = passBytes < *budgetBytes_ ? *budgetBytes_ - passBytes : 0;
    const std::lock_guard lock(lock_);
    thresholdBytes_ = std::min(*thresholdBytes_, room);
}

std::optional<std::uint64_t> DeepSeekV4BoundaryReclaimPolicy::thresholdBytes() const {
    const std::lock_guard lock(lock_);
    return thresholdBytes_;
}

bool DeepSeekV4BoundaryReclaimPolicy::shouldReclaim() const {
    if (!budgetBytes_) {
        return true;
    }
    const std::lock_guard lock(lock_);
    return observedFootprintBytes_ >= *thresholdBytes_;
}

void reclaimAtBoundary(DeepSeekV4PhaseAccounting* phaseAccounting) {
    // Declared first so that its scope covers both release steps below.
    const deepseekV4::ExclusiveCharge charge(phaseAccounting, DeepSeekV4PhaseAccounting::Phase::reclaim);
    tensor::clear_cache();
    ::malloc_trim(0);
}

}  // namespace corvane
