// The priced memory of a DeepSeek V4 run before it reads a weight: the engine's fixed transient
// execution memory, the request's length transient, the generation state it keeps and the state of
// one layer being replaced, the routed-expert pool, the array library's buffer cache and the pinned
// dense weights, raised to the product floor; what the declared budget leaves above that is the
// headroom. A plan prices, it does not refuse: a short budget gives a plan with headroom 0 and the
// caller decides. Also the longest reply (or prompt) that still fits a budget. Pure arithmetic.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace DeepSeekV4ProductMemoryBudget {
// The engine's transient execution memory: the first term of every plan.
inline constexpr std::uint64_t transientExecutionBytes = 1'800'000'000;
// The smallest requirement a plan may state.
inline constexpr std::uint64_t productFloorBytes = 2'000'000'000;
// The request the transient execution memory already covers (no length transient).
inline constexpr std::int64_t floorPromptTokens = 512;
inline constexpr std::int64_t floorNewTokens = 64;
}  // namespace DeepSeekV4ProductMemoryBudget

struct DeepSeekV4ProductMemoryPlan {
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t transientExecutionBytes = 0;
    std::uint64_t lengthTransientBytes = 0;
    // Recorded beside the plan; neither required nor accounted.
    std::uint64_t unmeasuredPrefillAttentionBoundBytes = 0;
    std::uint64_t retainedStateBytes = 0;
    std::uint64_t replacementLayerStateBytes = 0;
    std::uint64_t expertPoolBytes = 0;
    std::uint64_t mlxCacheBytes = 0;
    std::uint64_t pinnedDeterministicBytes = 0;
    std::uint64_t productFloorPaddingBytes = 0;
    std::uint64_t requiredBudgetBytes = 0;
    std::uint64_t headroomBytes = 0;

    bool operator==(const DeepSeekV4ProductMemoryPlan&) const = default;

    bool fitsDeclaredBudget() const { return declaredBudgetBytes >= requiredBudgetBytes; }
    // required - declared, 0 when the declared budget covers the requirement.
    std::uint64_t shortfallBytes() const;
    // The plan fits, and its terms, padding and headroom add up, without overflow, to exactly the
    // declared budget.
    bool accountsForDeclaredBudget() const;

    // Prices a request of `promptTokens` and `newTokens` against `declaredBudgetBytes`. Throws
    // DeepSeekV4Error configuration when a sum overflows (naming the term being added) or a fitting
    // plan does not account for its budget; the estimates' errors pass through.
    static DeepSeekV4ProductMemoryPlan price(std::uint64_t declaredBudgetBytes, const DeepSeekV4Config& config,
                                             std::int64_t promptTokens, std::int64_t newTokens,
                                             std::uint64_t expertPoolBytes, std::uint64_t mlxCacheBytes,
                                             std::uint64_t pinnedDeterministicBytes);
    // The required budget of the plan priced under the largest declared budget.
    static std::uint64_t requiredBytes(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                       std::int64_t newTokens, std::uint64_t expertPoolBytes,
                                       std::uint64_t mlxCacheBytes, std::uint64_t pinnedDeterministicBytes);
    // The longest reply after a prompt of `promptTokens` that fits, within the position limit; 0
    // when none does.
    static std::int64_t largestFittingTokenCount(std::uint64_t declaredBudgetBytes, const DeepSeekV4Config& config,
                                                 std::int64_t promptTokens, std::uint64_t expertPoolBytes,
                                                 std::uint64_t mlxCacheBytes, std::uint64_t pinnedDeterministicBytes);

    // "lengthTransientBytes" and "unmeasuredPrefillAttentionBoundBytes" may be missing (0); every
    // other key is required. Throws the reader's error naming the key.
    static DeepSeekV4ProductMemoryPlan decode(const StrictReader& reader);
};

// All twelve keys in field order, as numbers.
void to_json(nlohmann::ordered_json& json, const DeepSeekV4ProductMemoryPlan& plan);
void to_json(nlohmann::json& json, const DeepSeekV4ProductMemoryPlan& plan);
// As decode.
void from_json(const nlohmann::json& json, DeepSeekV4ProductMemoryPlan& plan);

}  // namespace corvane
