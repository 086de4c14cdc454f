/*
 * Prices a request for pinned memory by planning it twice: once under its declared budget to learn
 * the prefill pass, then with no effective budget to learn what that pass needs. The second plan
 * gives the requirement and the working-set floor. If the budget reaches the floor, the dial plans
 * what to pin within the device's working-set ceiling.
 */
#include "deepseek-v41/runner/DeepSeekV41PinnedTierPricing.hpp"

#include <algorithm>
#include <limits>

#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

std::string figure(const std::optional<std::uint64_t>& bytes) { return bytes ? ByteSize::format(*bytes) : "unknown"; }

}  // namespace

std::string gpuResidencyLine(const GPUResidencyLimits& limits) {
    return "V4.1 GPU residency: recommended working set " + figure(limits.recommendedWorkingSetBytes) +
           ", MLX memory limit " + figure(limits.mlxMemoryLimitBytes) + ", largest buffer " +
           figure(limits.maximumBufferBytes);
}

DeepSeekV41PinnedTierPrice pricePinnedTier(const std::optional<DeepSeekV4MemoryDial::Census>& census,
                                           const DeepSeekV41PinnedTierRequest& request,
                                           const DeepSeekV41Config& configuration,
                                           const DeepSeekV41ProductMemoryBudget::Policy& policy,
                                           const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient,
                                           const GPUResidencyLimits::Probe& limits,
                                           const std::function<void(const std::string&)>& log) {
    DeepSeekV41PinnedTierPrice price;
    // Without a census there is nothing to pin, so the other figures keep their defaults.
    if (!census) {
        price.noCensus = true;
        return price;
    }
    const DeepSeekV41ProductMemoryPlan chosen =
        DeepSeekV41ProductMemoryBudget::plan(request.plan, configuration, policy, passTransient);
    price.prefillPassTokens = chosen.prefillPassTokens;

    // The pass is fixed and the search turned off; otherwise the larger budget could select
    // another pass and price a different run.
    DeepSeekV41ProductMemoryBudget::PlanArguments unbounded = request.plan;
    unbounded.declaredBudgetBytes = std::numeric_limits<std::uint64_t>::max();
    unbounded.fixedPrefillPassTokens = chosen.prefillPassTokens;
    unbounded.searchesPrefillPass = false;
    const DeepSeekV41ProductMemoryPlan priced =
        DeepSeekV41ProductMemoryBudget::plan(unbounded, configuration, policy, passTransient);
    // Padding up to the product floor is taken off, leaving the run's own need.
    price.unpaddedRequirementBytes = priced.requiredBudgetBytes - priced.productFloorPaddingBytes;

    const auto floor = DeepSeekV41MemoryDialInputs::workingSetFloor(priced, policy);
    const std::uint64_t budget = request.plan.declaredBudgetBytes;
    if (floor) price.floorBytes = floor->checkedTotalBytes();
    // Below the floor, the floor's size is still reported but the device is not queried and no pin
    // plan is set.
    if (floor && budget >= floor->totalBytes()) {
        const GPUResidencyLimits device = limits ? GPUResidencyLimits::current(limits) : GPUResidencyLimits::current();
        if (log) log(gpuResidencyLine(device));
        price.pinPlan = DeepSeekV4MemoryDial::plan(budget, *census, *floor, request.maximumNewTokens,
                                                   device.workingSetCeilingBytes());
    }
    return price;
}

}  // namespace corvane
