/*
 * Prices a turn in two views that must agree: the runner's full need, and the planner's floor of
 * widest layer, pool and reserve. The reserve is whatever the need holds beyond the first two,
 * which lets the general planner work with a floor that covers the need. The resulting price is
 * then planned against a budget.
 */
#include "kimi-k3/runner/K3TurnPrice.hpp"

#include <algorithm>

#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/runner/K3EffectiveKnobs.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "runs/memory/MemoryDialPlanner.hpp"

namespace corvane {

namespace {

// The empty case is handled apart because `max_element` would return the end iterator, which must
// not be dereferenced.
std::uint64_t turnPriceWidestLayer(const ArtifactCensus& census) {
    const auto& resident = census.layerResidentBytes();
    return resident.empty() ? 0 : *std::max_element(resident.begin(), resident.end());
}

}  // namespace

WorkingSetFloor K3TurnPrice::floor() const {
    return WorkingSetFloor(turnPriceWidestLayer(census), expertPoolBytes, workingSetReserveBytes);
}

std::uint64_t K3TurnPricing::expertPoolBytes(const K3ArtifactRuntimeProfile& profile) {
    return profile.manifestFloor ? profile.manifestFloor->readArena.arenaBytes() : 0;
}

std::uint64_t K3TurnPricing::turnNeedBytes(const K3ArtifactRuntimeProfile& profile, std::uint64_t processBytes,
                                           std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    // A profile without a configuration is priced with a default one, and one without a manifest
    // floor counts its widest layer and pool as 0.
    const TinyK3Config config = profile.config.value_or(TinyK3Config{});
    K3StatedRunBudget::Floor floor;
    floor.residentBytes = processBytes;
    floor.widestLayerBytes = profile.manifestFloor ? profile.manifestFloor->widestResidentLayerBytes : 0;
    floor.expertPoolBytes = expertPoolBytes(profile);
    floor.cacheAndLogitBytes = K3StatedRunBudget::cacheAndLogitBytes(config, K3KnobDefaults::mlxCacheLimitBytes,
                                                                     K3KnobDefaults::logitChunkRows);
    const std::uint64_t reserve =
        K3StatedRunBudget::workingReserve(profile.generationState, config, promptTokens, maximumNewTokens);
    // Saturation keeps an enormous turn at the top of the range; a wrapped sum would look small
    // and be admitted.
    return bytes::saturatingAdd(floor.totalBytes(), reserve);
}

std::uint64_t K3TurnPricing::workingSetReserveBytes(const K3ArtifactRuntimeProfile& profile, std::uint64_t processBytes,
                                                    std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    const std::uint64_t need = turnNeedBytes(profile, processBytes, promptTokens, maximumNewTokens);
    const std::uint64_t counted = bytes::saturatingAdd(turnPriceWidestLayer(profile.census), expertPoolBytes(profile));
    // With a need of 100 MiB, a widest layer of 10 and a pool of 30, the reserve is 60 and the
    // floor comes back to 100. With a need of 35 the reserve is 0 and the floor stays at 40, above
    // the need.
    return need > counted ? need - counted : 0;
}

K3TurnPrice K3TurnPricing::price(const K3ArtifactRuntimeProfile& profile, std::uint64_t processBytes,
                                 std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    return K3TurnPrice{profile.census, expertPoolBytes(profile),
                       workingSetReserveBytes(profile, processBytes, promptTokens, maximumNewTokens)};
}

std::optional<PinPlan> planK3Turn(const K3TurnPrice& price, std::uint64_t budgetBytes, std::int64_t readAheadDepth,
                                  std::int64_t maximumNewTokens) {
    const WorkingSetFloor floor = price.floor();
    const std::optional<std::uint64_t> total = floor.checkedTotalBytes();
    // A floor whose sum overflows has no total and gets no plan, like a budget below it. A budget
    // equal to the floor is planned.
    if (!total || budgetBytes < *total) return std::nullopt;
    // The census goes in without its globals bundle, so the budget is not spent on keeping that
    // resident. Any positive depth, 3 as well as 1, becomes a depth of one.
    return MemoryDialPlanner::plan(budgetBytes, price.census.withoutGlobalsBundle(), floor,
                                   readAheadDepth > 0 ? ReadAheadOption::depthOne : ReadAheadOption::off,
                                   ExpertHotSetOption::none(), std::nullopt, maximumNewTokens);
}

}  // namespace corvane
