// How a translated K3 artifact is served within a run: the dense read-ahead depth, the declared
// budget and reserve, the pinned layers with their budget, and the memory plan these came from.
// validate refuses what cannot be run as stated: the depth is never clamped, the budget never
// assumed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "runs/memory/PinPlan.hpp"

namespace corvane {

struct ArtifactWeightSourceConfiguration {
    std::int64_t deterministicReadAhead = 0;  // 0 serial, 1 one layer staged while one is resident
    std::optional<std::uint64_t> budgetBytes;
    std::uint64_t reserveBytes = 0;
    std::set<std::int64_t> pinnedLayers;
    std::uint64_t pinnedBudgetBytes = 0;
    std::optional<std::map<std::int64_t, std::uint64_t>> expectedPinnedLayerBytes;
    std::optional<PinPlan> expectedPlan;
    // A planted fault for tests of what a run reports: this pinned layer is read from the files
    // again on every pass, as a source that did not keep it would, while it still counts as pinned.
    std::optional<std::int64_t> rereadPinnedLayer;

    // The configuration itself when it can be run; TinyK3Error (configuration) otherwise.
    ArtifactWeightSourceConfiguration validate() const;

    bool operator==(const ArtifactWeightSourceConfiguration&) const = default;
};

}  // namespace corvane
