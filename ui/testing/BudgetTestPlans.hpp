// Budget plans for the budget view tests and screenshots, from the real planners: a 61-layer model
// of about 3 GB a layer, a three-layer DeepSeek Flash ladder and a small Qwen4 rung ladder whose
// longest conversation reaches 131,072 tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "qwen4/runner/tests/Qwen4RunnerFixtures.hpp"

namespace corvane::budgettesting {

inline constexpr std::uint64_t GB = 1'000'000'000;
inline constexpr std::uint64_t MB = 1'000'000;

// 61 layers stored 3.0 GB (resident 3.1 GB), globals 2 GB; pool 4 GB, reserve 2 GB: floor 9.1 GB.
inline MemoryProfile layers61Profile() {
    MemoryProfile profile;
    std::vector<std::uint64_t> stored(61, 3 * GB);
    std::vector<std::uint64_t> resident(61, 3100 * MB);
    profile.census = ArtifactCensus(stored, resident, 2 * GB, 2 * GB, 0, 0, 0, 0, 61 * 3 * GB + 2 * GB);
    profile.expertPoolBytes = 4 * GB;
    profile.workingSetReserveBytes = 2 * GB;
    profile.provenance = MemoryProfile::Provenance::measured;
    return profile;
}

inline BudgetPlan layers61Plan(std::uint64_t budget, std::uint64_t ceiling = 256 * GB, std::int64_t readAhead = 1,
                               MemoryProfile profile = layers61Profile()) {
    return BudgetPlan(ModelID{"layers-61"}, "Layers 61", std::move(profile), budget, 64, ceiling, std::nullopt,
                      readAhead);
}

// Three layers read 0.8, 1.0 and 0.9 GB, an output head of 500 MB and three routed-expert parts;
// a 2 GB reserve sets the plan minimum at 2 GB.
inline MemoryProfile boundedProfile() {
    DeepSeekV4MemoryDial::Census census(
        {800 * MB, 1 * GB, 900 * MB}, {1 * GB, 1 * GB, 1 * GB},
        DeepSeekV4MemoryDial::Globals{500 * MB, 500 * MB, 200 * MB, 1 * MB}, 600 * MB,
        {{0, 0, 300 * MB, 200 * MB}, {1, 0, 300 * MB, 150 * MB}, {2, 1, 300 * MB, 250 * MB}});
    MemoryProfile profile;
    profile.workingSetReserveBytes = 2 * GB;
    profile.provenance = MemoryProfile::Provenance::declaredByIndex;
    profile.deepSeekLadder =
        DeepSeekV4MemoryDialInputs::ArtifactProfile{census, WorkingSetFloor(1 * GB, 500 * MB, 500 * MB, 100 * MB),
                                                    500 * MB};
    return profile;
}

inline BudgetPlan boundedPlan(std::uint64_t budget, std::uint64_t ceiling = 10 * GB, std::int64_t readAhead = 1) {
    return BudgetPlan(ModelID::deepseekV4Flash, "DeepSeek V4 Flash", boundedProfile(), budget, 4, ceiling,
                      std::nullopt, readAhead);
}

inline Qwen4DialProfile qwen4Profile(std::int64_t maximumPositions = 131'072) {
    return Qwen4DialProfile(Qwen4DialLadder{qwen4runnertesting::plannedCensus(),
                                            qwen4runnertesting::plannedConfig(maximumPositions),
                                            qwen4runnertesting::plannedPolicy(), std::nullopt},
                            100);
}

inline BudgetPlan qwen4Plan(std::uint64_t budget, std::uint64_t ceiling = 1 * GB, std::int64_t readAhead = 1,
                            std::int64_t maximumPositions = 131'072) {
    return BudgetPlan(ModelID{"qwen4-test"}, "Qwen4 Test",
                      MemoryProfile::ofQwen4(qwen4Profile(maximumPositions), MemoryProfile::Provenance::measured),
                      budget, 16, ceiling, std::nullopt, readAhead);
}

inline CatalogEntry entryFor(const BudgetPlan& plan, const std::string& displayName) {
    CatalogEntry entry;
    entry.descriptor.id = plan.model;
    entry.descriptor.displayName = displayName;
    entry.memory = plan.profile;
    return entry;
}

}  // namespace corvane::budgettesting
