/*
 * Builds weight stacks for a block unit's experts by copying their runs out of a shared tile pool.
 * Stack and operand requests meet in `makeStack`, which resolves placements, checks that they
 * share a geometry, sorts the copy order by tile and then takes the adopting or the copying path.
 * Slots in the result follow the caller's expert order, whatever order the copies run in.
 * Prefetching and the cutting of runs bypass that route and use the pool's scheduler and the
 * staging helpers. Timings and collision counts are recorded only when the pool carries an
 * accounting object.
 */
#include "deepseek-v41/experts/DeepSeekV41PooledExpertSource.hpp"

#include <algorithm>
#include <numeric>
#include <span>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/ContainerGeometry.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

using v41::expertsError;
using Source = DeepSeekV41PooledExpertSource;
using Phase = DeepSeekV4PhaseAccounting::Phase;

namespace {

// Gives 0 instead of wrapping to a huge unsigned value if the clock reads no later than `start`.
std::uint64_t elapsedSincePooledExpertSource(std::uint64_t start) {
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    return now > start ? now - start : 0;
}

// One expert is described as a plain matrix with no expert axis; `DeepSeekV41GatherOperand::make`
// adds the axis back when an operand is wanted.
std::optional<std::int64_t> stackAxis(std::int64_t n) { return n == 1 ? std::nullopt : std::optional(n); }

[[noreturn]] void refuseStackSize() {
    throw expertsError("expert source: the stack's byte count does not fit in 64 bits");
}

}  // namespace

Source::AdoptedStack::AdoptedStack(std::unique_ptr<AlignedBuffer> buffer) : buffer_(std::move(buffer)) {}

void Source::AdoptedStack::returnTo(std::weak_ptr<DeepSeekV41ExpertTilePool> pool) {
    const std::lock_guard held(lock_);
    pool_ = std::move(pool);
}

void Source::AdoptedStack::release() {
    std::unique_ptr<AlignedBuffer> buffer;
    std::weak_ptr<DeepSeekV41ExpertTilePool> pool;
    {
        const std::lock_guard held(lock_);
        // The count starts at 2, one hold for each array. The first release makes it 1 and
        // returns; the second makes it 0 and takes the buffer.
        if (--holds_ > 0) return;
        buffer = std::move(buffer_);
        pool = pool_;
    }
    // Runs after the lock is dropped, so the pool is never called with it held. If the pool is
    // gone or was never named, the local `buffer` frees the memory on return.
    if (const auto owner = pool.lock()) owner->recycleOperandBuffer(std::move(buffer));
}

Source::OperandLayout Source::operandLayout(std::int64_t experts, std::int64_t packedBytes, std::int64_t scaleBytes,
                                            std::int64_t pageSize) {
    if (experts < 1 || packedBytes < 1 || scaleBytes < 1) {
        throw expertsError(
            "expert source: a gather operand needs at least one expert with a non-empty packed and "
            "scale run");
    }
    const std::int64_t page = std::max<std::int64_t>(pageSize, 1);
    // Rounds a region up to whole pages with each step checked for overflow. For 3 runs of 5000
    // bytes and 4096-byte pages: 15000 + 4095 = 19095, which divides to 4 pages, or 16384 bytes.
    const auto region = [page](std::int64_t n, std::int64_t bytes) {
        const auto total = checkedAdd(checkedMultiply(n, bytes), page - 1);
        if (!total) refuseStackSize();
        const auto rounded = checkedMultiply(*total / page, page);
        if (!rounded) refuseStackSize();
        return *rounded;
    };
    OperandLayout layout;
    layout.packedRegionBytes = region(experts, packedBytes);
    layout.scaleRegionBytes = region(experts, scaleBytes);
    const auto total = checkedAdd(layout.packedRegionBytes, layout.scaleRegionBytes);
    if (!total) refuseStackSize();
    layout.totalBytes = *total;
    return layout;
}

// Both lambdas hold the block by shared pointer, so the artifact lives at least as long as this
// source.
Source::DeepSeekV41PooledExpertSource(std::shared_ptr<const DeepSeekV41BlockArtifact> block,
                                      std::shared_ptr<DeepSeekV41ExpertTilePool> pool, bool adoptsOperands,
                                      OperandGuard operandGuard)
    : DeepSeekV41PooledExpertSource(
          block->unitID(),
          [block](std::int64_t expert, DeepSeekV41ExpertProjection projection) {
              return block->placement(expert, projection);
          },
          [block](std::int64_t expert) { return block->tileAndHalf(expert); }, std::move(pool), adoptsOperands,
          std::move(operandGuard)) {}

Source::DeepSeekV41PooledExpertSource(std::string unitID, Placement placement, PairOf pairOf,
                                      std::shared_ptr<DeepSeekV41ExpertTilePool> pool, bool adoptsOperands,
                                      OperandGuard operandGuard)
    : unitID_(std::move(unitID)),
      placement_(std::move(placement)),
      pairOf_(std::move(pairOf)),
      pool_(std::move(pool)),
      adoptsOperands_(adoptsOperands),
      operandGuard_(std::move(operandGuard)) {}

DeepSeekV41ExpertTilePool::Request Source::requestFor(const DeepSeekV41ExpertPlacement& placement) const {
    DeepSeekV41ExpertTilePool::Request request;
    request.key.unit = unitID_;
    request.key.projection = placement.projection;
    request.key.tile = placement.tile;
    // The half joins the key only when the pool does not verify tile digests. In a verifying pool,
    // both halves of a tile therefore produce the same key and can share one entry.
    if (!pool_->verifiesTileDigests()) request.key.half = placement.half;
    request.fileReference = placement.fileReference;
    request.tileOffset = placement.tileOffset;
    request.tileStride = placement.tileStride;
    request.packedOffsetInTile = placement.packedOffsetInTile;
    request.packedBytes = placement.packedBytes;
    request.scaleOffsetInTile = placement.scaleOffsetInTile;
    request.scaleBytes = placement.scaleBytes;
    return request;
}

DeepSeekV41ExpertTilePool::Request Source::request(std::int64_t expert, DeepSeekV41ExpertProjection projection) const {
    return requestFor(placement_(expert, projection));
}

void Source::prefetch(const Experts& experts) {
    std::vector<DeepSeekV41ExpertTilePool::Request> requests;
    // Projections form the outer loop, so all experts of one projection are requested before the
    // next projection starts. An empty scope yields an empty request list.
    for (const DeepSeekV41ExpertProjection projection : prefetchProjections_) {
        for (const std::int64_t expert : experts) requests.push_back(request(expert, projection));
    }
    DeepSeekV4PhaseAccounting* accounting = pool_->phaseAccounting().get();
    if (accounting == nullptr) {
        pool_->schedule(requests);
        return;
    }
    const auto gpu = [accounting] {
        return accounting->bracket(Phase::gpuWait).nanoseconds.value +
               accounting->bracket(Phase::gpuSubmit).nanoseconds.value;
    };
    // GPU wait and submit time that accrues during scheduling is already booked under its own
    // phases, so it is subtracted to avoid counting it twice. If scheduling takes 900 ns and the
    // GPU phases grow by 300 ns, prefetch is charged 600 ns.
    const std::uint64_t gpuBefore = gpu();
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    pool_->schedule(requests);
    const std::uint64_t elapsed = elapsedSincePooledExpertSource(start);
    const std::uint64_t gpuGrowth = gpu() - gpuBefore;
    // GPU growth can exceed the elapsed time, and the unsigned subtraction would then wrap, so the
    // charge stops at 0.
    accounting->add(Phase::expertPrefetch, elapsed > gpuGrowth ? elapsed - gpuGrowth : 0);
}

DeepSeekV41RoutedExpertSource::Runs Source::expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) {
    const auto tileOf = [this](std::int64_t expert) { return pairOf_(expert).first; };
    if (const auto& accounting = pool_->phaseAccounting()) {
        // Collisions are counted per routed set, before joining; experts from different sets that
        // share a tile are not collisions here.
        for (const Experts& set : routedSets) {
            accounting->recordRoutedSet(DeepSeekV41ExpertStaging::tileCollisions(set, tileOf));
        }
    }
    Experts joined;
    // Joining keeps the order of the sets and any expert that occurs in several of them.
    for (const Experts& set : routedSets) joined.insert(joined.end(), set.begin(), set.end());
    return DeepSeekV41ExpertStaging::expertMajorRuns(joined, width, pairOf_);
}

MXFP4Weights Source::makeStack(const Experts& experts, DeepSeekV41ExpertProjection projection, bool records) {
    if (experts.empty()) throw expertsError("expert source: asked for no experts");
    // Runs before any placement is resolved or buffer taken, so a throwing guard leaves nothing to
    // undo.
    if (operandGuard_) operandGuard_();
    std::vector<DeepSeekV41ExpertPlacement> placements;
    placements.reserve(experts.size());
    for (const std::int64_t expert : experts) placements.push_back(placement_(expert, projection));
    for (const DeepSeekV41ExpertPlacement& placement : placements) {
        // The stack builders size every slot from the first placement, so a differing run length
        // would misplace the later slots.
        if (!v41experts::shareContainerGeometry(placement, placements.front())) {
            throw expertsError("expert source: one projection's experts do not share a container geometry");
        }
    }
    const auto& accounting = pool_->phaseAccounting();
    // Limited to the gate projection so that a routed set whose projections are stacked one by one
    // is counted once.
    if (records && projection == DeepSeekV41ExpertProjection::gate && accounting) {
        // Passes positions rather than expert numbers, so the tile lookup reuses the placements
        // resolved above.
        std::vector<std::int64_t> indices(placements.size());
        std::iota(indices.begin(), indices.end(), 0);
        accounting->recordRoutedSet(DeepSeekV41ExpertStaging::tileCollisions(
            indices, [&placements](std::int64_t i) { return placements[static_cast<std::size_t>(i)].tile; }));
    }
    std::vector<std::size_t> order(placements.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting brings runs from the same tile together. For (tile, half) pairs (7, 1), (2, 0), (7,
    // 0) the order is 1, 2, 0; each copy still writes to its own slot i.
    std::stable_sort(order.begin(), order.end(), [&placements](std::size_t a, std::size_t b) {
        return std::pair(placements[a].tile, placements[a].half) < std::pair(placements[b].tile, placements[b].half);
    });
    return adoptsOperands_ ? adoptedStack(experts, placements, order) : copiedStack(experts, placements, order);
}

MXFP4Weights Source::adoptedStack(const Experts& experts, const std::vector<DeepSeekV41ExpertPlacement>& placements,
                                  const std::vector<std::size_t>& order) {
    const DeepSeekV41ExpertPlacement& first = placements.front();
    const auto n = static_cast<std::int64_t>(placements.size());
    // Page rounding puts the scale region on a page boundary relative to the buffer's start, as
    // wrapping both regions without a copy calls for.
    const OperandLayout layout = operandLayout(n, first.packedBytes, first.scaleBytes, systemPageSize());
    std::unique_ptr<AlignedBuffer> buffer = pool_->takeOperandBuffer(layout.totalBytes);
    std::byte* const base = buffer->pointer();
    std::byte* const scaleBase = base + layout.packedRegionBytes;
    std::uint64_t copyNanoseconds = 0;
    for (const std::size_t i : order) {
        // A failure frees the buffer here; it does not become a spare.
        pool_->copyCheckedRuns(requestFor(placements[i]),
                               {base, static_cast<std::int64_t>(i), first.packedBytes, first.scaleBytes, scaleBase},
                               experts, copyNanoseconds);
    }
    const auto& accounting = pool_->phaseAccounting();
    if (accounting) accounting->add(Phase::expertStackCopy, copyNanoseconds);
    const std::uint64_t copied = MonotonicClock::nowNanoseconds();
    // Both deleters below share this keeper, and each calls `release` once, matching its initial
    // two holds.
    auto keeper = std::make_shared<AdoptedStack>(std::move(buffer));
    // The pool is named only once the arrays exist: a stack refused by the bridge frees its buffer.
    MXFP4Weights weights = MXFP4Weights::makeArrays(
        base, scaleBase, stackAxis(n), first.rows, first.columns, [keeper] { keeper->release(); },
        [keeper] { keeper->release(); });
    keeper->returnTo(pool_);
    if (accounting) accounting->recordOperandBuild(elapsedSincePooledExpertSource(copied), true);
    return weights;
}

MXFP4Weights Source::copiedStack(const Experts& experts, const std::vector<DeepSeekV41ExpertPlacement>& placements,
                                 const std::vector<std::size_t>& order) {
    const DeepSeekV41ExpertPlacement& first = placements.front();
    const auto n = static_cast<std::int64_t>(placements.size());
    // The scratch is packed without page rounding: 3 packed runs of 5000 bytes put the scales at
    // offset 15000, where the adopted layout would use 16384.
    const auto packedTotal = checkedMultiply(n, first.packedBytes);
    const auto scaleTotal = checkedMultiply(n, first.scaleBytes);
    const auto total = packedTotal && scaleTotal ? checkedAdd(*packedTotal, *scaleTotal) : std::nullopt;
    if (!total || first.packedBytes < 0 || first.scaleBytes < 0) refuseStackSize();
    const auto& accounting = pool_->phaseAccounting();
    const std::uint64_t asked = MonotonicClock::nowNanoseconds();
    const DeepSeekV41ExpertTilePool::LentScratch scratch = pool_->takeStackScratch(*total);
    if (accounting) accounting->recordStackAllocation(elapsedSincePooledExpertSource(asked), scratch.fresh);
    std::byte* const base = scratch.scratch->pointer();
    std::uint64_t copyNanoseconds = 0;
    try {
        for (const std::size_t i : order) {
            pool_->copyCheckedRuns(
                requestFor(placements[i]),
                {base, static_cast<std::int64_t>(i), first.packedBytes, first.scaleBytes, base + *packedTotal}, experts,
                copyNanoseconds);
        }
    } catch (...) {
        // The scratch is on loan, so it goes back before the copy error travels on.
        pool_->returnStackScratch(scratch);
        throw;
    }
    if (accounting) accounting->add(Phase::expertStackCopy, copyNanoseconds);
    const std::uint64_t building = MonotonicClock::nowNanoseconds();
    // Held as an optional with a saved exception so that a failed build is still timed and still
    // returns the scratch before the error is rethrown.
    std::optional<MXFP4Weights> weights;
    std::exception_ptr failure;
    try {
        weights.emplace(MXFP4Weights::fromBytes({base, static_cast<std::size_t>(*packedTotal)},
                                                {base + *packedTotal, static_cast<std::size_t>(*scaleTotal)},
                                                stackAxis(n), first.rows, first.columns));
    } catch (...) {
        failure = std::current_exception();
    }
    if (accounting) accounting->recordOperandBuild(elapsedSincePooledExpertSource(building), false);
    // The arrays own their bytes by now, so the next stack may overwrite the scratch.
    pool_->returnStackScratch(scratch);
    if (failure) std::rethrow_exception(failure);
    return std::move(*weights);
}

MXFP4Weights Source::routedSetExpertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) {
    // The `true` marks a real routed set, whose tile collisions are counted; `expertStacks` builds
    // the same stack without counting.
    return makeStack(experts, projection, true);
}

MXFP4Weights Source::expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) {
    return makeStack(experts, projection, false);
}

DeepSeekV41RoutedExpertSource::Operand Source::routedSetGatherOperand(const Experts& experts,
                                                                      DeepSeekV41ExpertProjection projection) {
    // The stack belongs to this request alone, so the operand is made without a lease and its
    // positions follow the order of `experts`.
    return DeepSeekV41GatherOperand::make(makeStack(experts, projection, true));
}

DeepSeekV41RoutedExpertSource::Operand Source::gatherOperand(const Experts& experts,
                                                             DeepSeekV41ExpertProjection projection) {
    return DeepSeekV41GatherOperand::make(makeStack(experts, projection, false));
}

}  // namespace corvane
