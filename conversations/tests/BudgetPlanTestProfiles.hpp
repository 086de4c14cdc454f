// Hand-computed memory profiles the budget plan tests share: a four-layer census for the general
// planner and a three-layer DeepSeek dial ladder, with every figure the tests expect worked out.
#pragma once

#include <cstdint>
#include <optional>

#include "conversations/plans/BudgetPlan.hpp"

namespace corvane::budget_plan_testing {

inline constexpr std::uint64_t GB = 1'000'000'000;
inline constexpr std::uint64_t MB = 1'000'000;

// Four layers stored 1.0, 2.0, 0.6 and 1.0 GB (resident 1.1, 2.2, 0.7, 1.1 GB), globals 500 MB
// stored and read. Every candidate saves its stored bytes, so the planner pins layers 0, 1, 2, 3
// and then the globals: boundaries 4.0, 5.0, 7.0, 7.6, 8.6, 9.1 GB. Floor: widest 2.2 GB, pool
// 300 MB, reserve 1.5 GB = 4.0 GB. Largest later layer 2.0 GB; 4.6 GB stored in all.
inline MemoryProfile residencyProfile() {
    MemoryProfile profile;
    profile.census = ArtifactCensus({1 * GB, 2 * GB, 600 * MB, 1 * GB}, {1100 * MB, 2200 * MB, 700 * MB, 1100 * MB},
                                    500 * MB, 500 * MB, 0, 0, 0, 0, 5100 * MB);
    profile.expertPoolBytes = 300 * MB;
    profile.workingSetReserveBytes = 1500 * MB;
    profile.provenance = MemoryProfile::Provenance::measured;
    return profile;
}

inline BudgetPlan residencyPlan(std::uint64_t budget, std::uint64_t ceiling, std::int64_t readAheadDepth = 1,
                                std::int64_t maximumNewTokens = 8) {
    return BudgetPlan(ModelID{"tiny-residency"}, "Tiny", residencyProfile(), budget, maximumNewTokens, ceiling,
                      std::nullopt, readAheadDepth);
}

// Three layers read 0.8, 1.0 and 0.9 GB (1.0 GB resident each, 100 MB transient per pinned layer:
// cost 1.1 GB), an output head of 500 MB, an embedding read 1 MB a token, and three routed-expert
// parts of 300 MB reading 200 MB (layer 0, projection 0), 150 MB (layer 1, projection 0) and 250
// MB (layer 2, projection 1). Pin order: layers 1, 2, 0, the head, parts (2,1), (0,0), (1,0).
// Floor 1.0 + 0.5 + 0.5 = 2.0 GB; boundaries 2.0, 3.1, 4.2, 5.3, 5.8, then 6.1, 6.4, 6.7 GB with
// the experts; full residency 6.7 GB; 3.801 GB streamed a token.
inline DeepSeekV4MemoryDialInputs::ArtifactProfile deepSeekLadder(std::uint64_t expertBytesPerToken = 600 * MB) {
    DeepSeekV4MemoryDial::Census census(
        {800 * MB, 1 * GB, 900 * MB}, {1 * GB, 1 * GB, 1 * GB},
        DeepSeekV4MemoryDial::Globals{500 * MB, 500 * MB, 200 * MB, 1 * MB}, expertBytesPerToken,
        {{0, 0, 300 * MB, 200 * MB}, {1, 0, 300 * MB, 150 * MB}, {2, 1, 300 * MB, 250 * MB}});
    return {census, WorkingSetFloor(1 * GB, 500 * MB, 500 * MB, 100 * MB), 500 * MB};
}

// A DeepSeek Flash model's profile: no census of its own, a 2.0 GB reserve (plan minimum 2.0 GB)
// and the ladder above.
inline MemoryProfile boundedProfile(std::uint64_t expertBytesPerToken = 600 * MB) {
    MemoryProfile profile;
    profile.workingSetReserveBytes = 2 * GB;
    profile.provenance = MemoryProfile::Provenance::declaredByIndex;
    profile.deepSeekLadder = deepSeekLadder(expertBytesPerToken);
    return profile;
}

inline BudgetPlan boundedPlan(std::uint64_t budget, std::uint64_t ceiling,
                              std::optional<std::uint64_t> residencyCeiling = std::nullopt,
                              std::int64_t maximumNewTokens = 4, std::uint64_t expertBytesPerToken = 600 * MB) {
    return BudgetPlan(ModelID::deepseekV4Flash, "DeepSeek V4 Flash", boundedProfile(expertBytesPerToken), budget,
                      maximumNewTokens, ceiling, residencyCeiling, 1);
}

}  // namespace corvane::budget_plan_testing
