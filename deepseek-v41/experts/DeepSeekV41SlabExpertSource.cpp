/*
 * Serves a block's experts from a slab pool by turning an expert and projection into a pool key
 * with its placement. Operands and plain stacks both go through makeOperand, which runs the guard,
 * has the pool gather the requested slots and passes the pool's lease on with the weights and
 * rows. Prefetching builds the same kind of requests, but over the scoped projections only, which
 * a split source may narrow. Where the pool carries a phase accounting, prefetch and build times
 * and the tile collisions of routed sets are recorded in it.
 */
#include "deepseek-v41/experts/DeepSeekV41SlabExpertSource.hpp"

#include <numeric>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

using v41::expertsError;

namespace {

using Phase = DeepSeekV4PhaseAccounting::Phase;

// Positions in the list stand in for experts, so the tile of each comes from the placement already
// found instead of a second lookup.
std::int64_t collisionsOf(const std::vector<DeepSeekV41ExpertPlacement>& placements) {
    std::vector<std::int64_t> positions(placements.size());
    std::iota(positions.begin(), positions.end(), 0);
    return DeepSeekV41ExpertStaging::tileCollisions(
        positions, [&](std::int64_t position) { return placements[static_cast<std::size_t>(position)].tile; });
}

// A running total of GPU wait and submit time; prefetch uses the difference between two readings.
std::uint64_t gpuNanoseconds(const DeepSeekV4PhaseAccounting& accounting) {
    return accounting.bracket(Phase::gpuWait).nanoseconds.effectiveValue() +
           accounting.bracket(Phase::gpuSubmit).nanoseconds.effectiveValue();
}

}  // namespace

// Prefetches cover all three projections until setScopedProjections narrows them.
DeepSeekV41SlabExpertSource::DeepSeekV41SlabExpertSource(std::string unitID,
                                                         std::shared_ptr<DeepSeekV41ExpertSlabPool> pool,
                                                         OperandGuard operandGuard, Placement placement)
    : unitID_(std::move(unitID)),
      pool_(std::move(pool)),
      placement_(std::move(placement)),
      operandGuard_(std::move(operandGuard)),
      prefetchProjections_{DeepSeekV41ExpertProjection::gate, DeepSeekV41ExpertProjection::down,
                           DeepSeekV41ExpertProjection::up} {}

// When tile digests are verified the key leaves the half out, so both experts of a tile share one
// slot; otherwise each half has its own. Halves 0 and 1 of tile 7 thus make one key or two.
DeepSeekV41ExpertSlabPool::Request DeepSeekV41SlabExpertSource::request(std::int64_t expert,
                                                                        DeepSeekV41ExpertProjection projection) const {
    DeepSeekV41ExpertPlacement placed = placement_(expert, projection);
    DeepSeekV41ExpertSlabPool::Key key{
        unitID_, projection, placed.tile,
        pool_->verifiesTileDigests() ? std::nullopt : std::optional<std::int64_t>(placed.half)};
    // The placement is moved only now, after the key has taken its tile and half from it.
    return {std::move(key), std::move(placed)};
}

void DeepSeekV41SlabExpertSource::prefetch(const Experts& experts) {
    std::vector<DeepSeekV41ExpertSlabPool::Request> requests;
    // Requests are grouped by projection: 2 projections and 3 experts make 6 requests, the first
    // projection's 3 leading.
    for (const DeepSeekV41ExpertProjection projection : prefetchProjections_) {
        for (const std::int64_t expert : experts) requests.push_back(request(expert, projection));
    }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& accounting = pool_->phaseAccounting();
    if (!accounting) {
        pool_->prefetch(requests);
        return;
    }
    const std::uint64_t gpuBefore = gpuNanoseconds(*accounting);
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    pool_->prefetch(requests);
    const std::uint64_t finished = MonotonicClock::nowNanoseconds();
    // GPU time that accrues during the call is already booked under its own phases, so it is taken
    // off to avoid counting it twice: 10 ms elapsed with 4 ms of GPU growth is booked as 6 ms.
    const std::uint64_t gpuGrowth = gpuNanoseconds(*accounting) - gpuBefore;
    const std::uint64_t elapsed = finished > started ? finished - started : 0;
    // Growth larger than the elapsed time counts as zero, since the unsigned subtraction would
    // otherwise wrap to a huge value.
    accounting->add(Phase::expertPrefetch, elapsed > gpuGrowth ? elapsed - gpuGrowth : 0);
}

DeepSeekV41RoutedExpertSource::Runs DeepSeekV41SlabExpertSource::expertMajorRuns(const RoutedSets& routedSets,
                                                                                 std::int64_t width) {
    const auto gate = DeepSeekV41ExpertProjection::gate;
    if (const std::shared_ptr<DeepSeekV4PhaseAccounting>& accounting = pool_->phaseAccounting()) {
        for (const Experts& set : routedSets) {
            std::vector<DeepSeekV41ExpertPlacement> placements;
            // Collisions are taken from the gate placements alone, so a set counts once and not
            // once per projection.
            for (const std::int64_t expert : set) placements.push_back(placement_(expert, gate));
            accounting->recordRoutedSet(collisionsOf(placements));
        }
    }
    // Repeated experts stay in the joined list; the staging call receives them as routed and cuts
    // the runs.
    Experts joined;
    for (const Experts& set : routedSets) joined.insert(joined.end(), set.begin(), set.end());
    return DeepSeekV41ExpertStaging::expertMajorRuns(joined, width, [this, gate](std::int64_t expert) {
        const DeepSeekV41ExpertPlacement placed = placement_(expert, gate);
        return std::make_pair(placed.tile, placed.half);
    });
}

DeepSeekV41RoutedExpertSource::Operand DeepSeekV41SlabExpertSource::makeOperand(const Experts& experts,
                                                                                DeepSeekV41ExpertProjection projection,
                                                                                bool recording) {
    if (experts.empty()) throw expertsError("expert source: asked for no experts");
    // The guard runs before any placement or slot is asked for, so a cancelled run throws without
    // touching the pool.
    if (operandGuard_) operandGuard_();
    std::vector<DeepSeekV41ExpertSlabPool::Request> requests;
    requests.reserve(experts.size());
    for (const std::int64_t expert : experts) requests.push_back(request(expert, projection));
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& accounting = pool_->phaseAccounting();
    // A routed set is asked for once per projection; recording only at gate counts it a single
    // time.
    if (recording && projection == DeepSeekV41ExpertProjection::gate && accounting) {
        std::vector<DeepSeekV41ExpertPlacement> placements;
        for (const auto& entry : requests) placements.push_back(entry.placement);
        accounting->recordRoutedSet(collisionsOf(placements));
    }
    DeepSeekV41ExpertSlabPool::Gathered gathered = pool_->gather(requests);
    // The clock starts after the gather, so waiting for slots is not part of the operand build
    // time.
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    // The lease travels with the weights and rows, tying the hold on the slots to the operand and
    // not to this call.
    Operand operand = DeepSeekV41GatherOperand::make(std::move(gathered.weights), std::move(gathered.rows),
                                                     std::move(gathered.lease));
    if (accounting) {
        const std::uint64_t finished = MonotonicClock::nowNanoseconds();
        accounting->recordOperandBuild(finished > started ? finished - started : 0, false);
    }
    return operand;
}

MXFP4Weights DeepSeekV41SlabExpertSource::makeStack(const Experts& experts, DeepSeekV41ExpertProjection projection) {
    // The local operand keeps its lease while the stack is copied out of the slab. Recording is
    // off, so stack requests leave the collision counts alone, gate included.
    const Operand operand = makeOperand(experts, projection, false);
    const MXFP4Weights stack = operand->stackedWeights();
    // A single expert is returned as its own matrix instead of a stack of one.
    if (experts.size() == 1) return stack.expert(0);
    return stack;
}

MXFP4Weights DeepSeekV41SlabExpertSource::routedSetExpertStacks(const Experts& experts,
                                                                DeepSeekV41ExpertProjection projection) {
    return makeStack(experts, projection);
}

MXFP4Weights DeepSeekV41SlabExpertSource::expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) {
    return makeStack(experts, projection);
}

DeepSeekV41RoutedExpertSource::Operand DeepSeekV41SlabExpertSource::routedSetGatherOperand(
    const Experts& experts, DeepSeekV41ExpertProjection projection) {
    // The one caller that turns recording on; gatherOperand builds the same operand without
    // counting the set.
    return makeOperand(experts, projection, true);
}

DeepSeekV41RoutedExpertSource::Operand DeepSeekV41SlabExpertSource::gatherOperand(
    const Experts& experts, DeepSeekV41ExpertProjection projection) {
    return makeOperand(experts, projection, false);
}

}  // namespace corvane
