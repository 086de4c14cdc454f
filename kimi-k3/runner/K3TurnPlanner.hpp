// The turns of one K3 artifact folder planned for one budget as the window plans them: the folder
// measured once with its own globals (at the first turn), the process priced by the holdings its
// runner admits the turn with, and each turn's price and plan from the K3 turn price. For the
// terminal chat and the decode benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kimi-k3/runner/K3TurnPrice.hpp"
#include "runners/peak/PricedProcessHoldings.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

class K3TurnPlanner {
public:
    // `preparationFolder` receives the measurement's scratch folders; `holdings` are the ones the
    // turns' runner is given, so it admits each turn at the figure the plan was made with (none: a
    // planner's own).
    K3TurnPlanner(ArtifactReference artifact, std::filesystem::path preparationFolder, std::uint64_t budgetBytes,
                  std::shared_ptr<PricedProcessHoldings> holdings, std::int64_t readAheadDepth = 1);

    // The price of a turn of P prompt ids and N new tokens. Throws what the measurement throws.
    K3TurnPrice price(std::int64_t promptTokens, std::int64_t maximumNewTokens);
    // The plan of the budget over a turn's price (of N new tokens); absent below the turn's floor.
    std::optional<PinPlan> plan(const K3TurnPrice& price, std::int64_t maximumNewTokens) const;

    // "memory plan: 3 of 8 layers pinned (6.5 MiB resident); a later token reads 25.0 MiB (13.8 MiB
    // dense + 11.2 MiB expert)", or without a plan "memory plan: none, the budget is below the
    // floor of F; every layer is read every token".
    static std::string line(const std::optional<PinPlan>& plan, const K3TurnPrice& price);

private:
    const K3ArtifactRuntimeProfile& profile();

    ArtifactReference artifact_;
    std::filesystem::path preparationFolder_;
    std::uint64_t budgetBytes_;
    std::int64_t readAheadDepth_;
    std::shared_ptr<PricedProcessHoldings> holdings_;
    std::mutex lock_;
    std::optional<K3ArtifactRuntimeProfile> profile_;
};

}  // namespace corvane
