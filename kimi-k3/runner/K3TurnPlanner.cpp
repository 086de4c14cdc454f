/*
 * Measures an artifact folder on first use, keeps that profile, and turns it into prices, plans
 * and a one-line description. A caller takes a price for the turn, hands it to the plan with the
 * same reply length, then passes both to the text. Only the pricing step touches the cached
 * profile; planning works from the price alone.
 */
#include "kimi-k3/runner/K3TurnPlanner.hpp"

#include <utility>

#include "storage/core/ByteSize.hpp"

namespace corvane {

K3TurnPlanner::K3TurnPlanner(ArtifactReference artifact, std::filesystem::path preparationFolder,
                             std::uint64_t budgetBytes, std::shared_ptr<PricedProcessHoldings> holdings,
                             std::int64_t readAheadDepth)
    : artifact_(std::move(artifact)),
      preparationFolder_(std::move(preparationFolder)),
      budgetBytes_(budgetBytes),
      readAheadDepth_(readAheadDepth),
      holdings_(holdings ? std::move(holdings) : std::make_shared<PricedProcessHoldings>()) {}

// The lock is held through the measurement, so callers arriving together wait for one result. If
// measuring throws, `profile_` stays empty and the next call tries again. The reference outlives
// the lock because a filled profile is not replaced.
const K3ArtifactRuntimeProfile& K3TurnPlanner::profile() {
    const std::lock_guard guard(lock_);
    if (!profile_) {
        profile_ = K3ArtifactRuntimeProfile::measure(artifact_, preparationFolder_, K3CensusGlobals::fromCopy);
    }
    return *profile_;
}

K3TurnPrice K3TurnPlanner::price(std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    // Measured first, so that what the measurement leaves held is in the figure.
    const K3ArtifactRuntimeProfile& measured = profile();
    // Holdings that give no figure are priced as 0 bytes.
    return K3TurnPricing::price(measured, holdings_->priceNow().value_or(0), promptTokens, maximumNewTokens);
}

std::optional<PinPlan> K3TurnPlanner::plan(const K3TurnPrice& price, std::int64_t maximumNewTokens) const {
    return planK3Turn(price, budgetBytes_, readAheadDepth_, maximumNewTokens);
}

std::string K3TurnPlanner::line(const std::optional<PinPlan>& plan, const K3TurnPrice& price) {
    if (!plan) {
        return "memory plan: none, the budget is below the floor of " + formatByteCount(price.floor().totalBytes()) +
               "; every layer is read every token";
    }
    const std::uint64_t routed = price.census.routedExpertBytesPerToken();
    const std::uint64_t read = plan->projectedBytesPerTokenRead;
    // Clamped so the subtraction cannot wrap, and the two printed parts still add up to the read:
    // 25.0 MiB with 11.2 routed gives 13.8 dense. When the read is below the routed figure, dense
    // is 0 and the whole read counts as expert.
    const std::uint64_t dense = read > routed ? read - routed : 0;
    return "memory plan: " + std::to_string(plan->pinnedLayers.size()) + " of " +
           std::to_string(price.census.layerCount()) + " layers pinned (" + formatByteCount(plan->pinnedBytes) +
           " resident); a later token reads " + formatByteCount(read) + " (" + formatByteCount(dense) + " dense + " +
           formatByteCount(read - dense) + " expert)";
}

}  // namespace corvane
