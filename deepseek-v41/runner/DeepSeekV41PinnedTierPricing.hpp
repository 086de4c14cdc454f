// The pinned tier of a V4.1 run at a stated scale: the run's plan chooses the prefill pass under
// the request's budget, the same terms are re-priced for that pass under an unbounded budget, and
// the working-set floor of that plan feeds the pin planner, which fits the request's budget and
// the device's residency limits. Never refuses on the declared budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"
#include "runs/memory/PinPlan.hpp"

namespace corvane {

struct DeepSeekV41PinnedTierPrice {
    std::optional<PinPlan> pinPlan;
    // The re-priced plan's requirement without the policy's padding.
    std::uint64_t unpaddedRequirementBytes = 0;
    // Set when no census was available: nothing was priced.
    bool noCensus = false;
    // The pass the run's plan chose; absent when nothing was priced.
    std::optional<std::int64_t> prefillPassTokens;
    // The working-set floor's total the budget was held against; absent when nothing was priced or
    // the floor is not representable.
    std::optional<std::uint64_t> floorBytes;
};

struct DeepSeekV41PinnedTierRequest {
    // The run's plan as the engine prices it: the request's budget, prompt and reply, the workload's
    // pool, stride and host bytes, the MLX cache, the prompt blocks and the dense read-ahead asked.
    DeepSeekV41ProductMemoryBudget::PlanArguments plan;
    std::int64_t maximumNewTokens = 0;
};

// Prices the tier over an artifact's census (none: nothing priced, the flag set). Sends the GPU
// residency line through `log` before planning pins. Throws the plan's refusals and the planner's.
DeepSeekV41PinnedTierPrice pricePinnedTier(const std::optional<DeepSeekV4MemoryDial::Census>& census,
                                           const DeepSeekV41PinnedTierRequest& request,
                                           const DeepSeekV41Config& configuration,
                                           const DeepSeekV41ProductMemoryBudget::Policy& policy,
                                           const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient,
                                           const GPUResidencyLimits::Probe& limits,
                                           const std::function<void(const std::string&)>& log);

// "V4.1 GPU residency: recommended working set A, MLX memory limit B, largest buffer C", each a
// byte count or "unknown".
std::string gpuResidencyLine(const GPUResidencyLimits& limits);

}  // namespace corvane
