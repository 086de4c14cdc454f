// The general pin planner: a declared budget and an artifact census become a pin plan (which
// layers, the globals bundle and an expert hot set stay resident, which streamed layers are read
// ahead, what every token then reads and costs) or a MemoryDialError. Pure and deterministic:
// the weight sources recompute a plan and refuse one that differs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "runs/memory/PinPlan.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane::MemoryDialPlanner {

struct Candidate {
    PinUnit unit;
    std::int64_t orderKey = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t savedBytesPerToken = 0;
    bool operator==(const Candidate&) const = default;
};

struct Fill {
    std::vector<PinDecision> decisions;  // in fill order; rank = the candidate's position
    std::uint64_t remainingBytes = 0;
};

struct NextPin {
    std::uint64_t budgetBytes = 0;
    PinUnit unit;
    bool operator==(const NextPin&) const = default;
};

// Layers, the globals bundle and a measured hot set, best saving per resident byte first.
// Throws MemoryDialError for an unjustified hot set or an unrepresentable hot-set residency.
std::vector<Candidate> candidates(const ArtifactCensus& census, const ExpertHotSetOption& hotSet);
// Greedy fill that skips a unit that does not fit and goes on with the next.
Fill fill(const std::vector<Candidate>& ordered, std::uint64_t availableBytes);
// The next larger budget that pins more units, with the first unit it adds.
std::optional<NextPin> nextPin(const std::vector<Candidate>& ordered, std::uint64_t floorTotalBytes,
                               std::uint64_t budgetBytes, std::size_t pinnedUnitCount);

PinPlan plan(std::uint64_t budgetBytes, const ArtifactCensus& census, const WorkingSetFloor& floor,
             ReadAheadOption readAhead, const ExpertHotSetOption& hotSet,
             const std::optional<LinkCalibration>& calibration, std::int64_t requestedMaximumNewTokens);

// The floor total, then the budget at which the first k candidates in order are all pinned.
std::vector<std::uint64_t> pinBoundaries(const ArtifactCensus& census, const WorkingSetFloor& floor,
                                         const ExpertHotSetOption& hotSet, bool includeExperts);

FullExpertResidency fullResidencyBudget(const ArtifactCensus& census, const WorkingSetFloor& floor,
                                        const ExpertHotSetOption& hotSet);

}  // namespace corvane::MemoryDialPlanner
