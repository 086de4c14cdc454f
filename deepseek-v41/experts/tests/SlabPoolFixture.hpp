// Test support of the slab pool tests: a counting positional read that can fail on purpose, and a
// pool over a generated block unit with a manual queue for its background fills.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabRead.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "deepseek-v41/experts/tests/ManualQueue.hpp"
#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"

namespace corvane::v41slabtesting {

using namespace v41experttesting;
using SlabPool = DeepSeekV41ExpertSlabPool;
using Projection = DeepSeekV41ExpertProjection;

// Counts positional reads and fails those whose offset is listed.
struct ReadSeam {
    // Guards the counter and the offset list while reads run, since a gather may run on another
    // thread. Tests change failingOffsets without taking it, so they must do so while no fill is
    // running.
    std::mutex lock;
    std::int64_t reads = 0;
    // Absolute file offsets, compared with the exact start of a read. A read that begins earlier
    // and merely covers a listed offset still succeeds.
    std::set<std::uint64_t> failingOffsets;

    // The returned function holds a plain pointer to this object, so the ReadSeam must outlive
    // every pool whose fill uses it.
    v41experts::PositionalRead positionalRead() {
        return [this](int descriptor, void* destination, std::size_t length, off_t offset) -> ssize_t {
            {
                // The lock is dropped before pread, so parallel reads do not wait for each other's
                // disk access. A read that fails on purpose has already been counted.
                const std::lock_guard<std::mutex> held(lock);
                ++reads;
                if (failingOffsets.contains(static_cast<std::uint64_t>(offset))) {
                    // Fails the way pread itself does, with errno set and -1 returned, so the
                    // caller takes its ordinary error path.
                    errno = EIO;
                    return -1;
                }
            }
            return ::pread(descriptor, destination, length, offset);
        };
    }
};

// A pool over one tiling's artifact with everything the tests look at attached.
struct PoolRig {
    // Held by reference, so the Tiling passed in must outlive the rig.
    const Tiling& tiling;
    std::shared_ptr<DeepSeekV41BlockArtifact> block;
    // Background fills wait here until a test runs them, which lets it look at the pool between
    // the submission of a fill and its completion.
    std::shared_ptr<ManualQueue> executor = std::make_shared<ManualQueue>();
    std::shared_ptr<ReadSeam> seam = std::make_shared<ReadSeam>();
    std::shared_ptr<DeepSeekV41ExpertReadTimings> timings = std::make_shared<DeepSeekV41ExpertReadTimings>();
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting =
        std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    // Declared last, so the rig lets go of its pool before the seam, whose address the pool's fill
    // function holds.
    std::shared_ptr<SlabPool> pool;

    PoolRig(const Tiling& t, std::int64_t slots, bool verifies, const std::string& unit = "layers01")
        : tiling(t), block(openTilingBlock(t, unit)) {
        SlabPool::Options options;
        options.slotsPerProjection = slots;
        options.expertsPerTile = t.expertsPerTile;
        options.workers = 2;
        options.verifiesTileDigests = verifies;
        // The fill reads through the seam and records into the rig's own timings, so tests can
        // make a read fail and then see how it was recorded.
        options.fill = DeepSeekV41ExpertSlabRead::fill(rootedAccess(t.folder()), timings, seam->positionalRead());
        options.readAccounting = readAccounting;
        options.phaseAccounting = phaseAccounting;
        options.executor = executor;
        pool = SlabPool::make(std::move(options));
    }

    SlabPool::Request request(std::int64_t expert, Projection projection = Projection::gate) const {
        DeepSeekV41ExpertPlacement placed = block->placement(expert, projection);
        // The key must follow the pool's mode. In a verifying pool the half is left empty, so both
        // experts of a pair produce the same key and share one slot. In a runs-only pool the half
        // tells them apart, and each gets a slot of its own.
        SlabPool::Key key{block->unitID(), projection, placed.tile,
                          pool->verifiesTileDigests() ? std::nullopt : std::optional<std::int64_t>(placed.half)};
        return {std::move(key), std::move(placed)};
    }
    std::vector<SlabPool::Request> requests(const std::vector<std::int64_t>& experts,
                                            Projection projection = Projection::gate) const {
        std::vector<SlabPool::Request> made;
        for (const std::int64_t expert : experts) made.push_back(request(expert, projection));
        return made;
    }
    // An expert other than `expert` in the same tile (pairs only).
    std::int64_t partnerOf(std::int64_t expert) const {
        // Scans for the first other expert with the same tile number. The result is -1 when the
        // expert has its tile to itself, so callers check it before use.
        const std::int64_t tile = block->tileAndHalf(expert).first;
        for (std::int64_t e = 0; e < block->expertCount(); ++e) {
            if (e != expert && block->tileAndHalf(e).first == tile) return e;
        }
        return -1;
    }
    std::int64_t reads() const {
        // Takes the seam's lock because a fill on another thread may be counting at the same
        // moment.
        const std::lock_guard<std::mutex> held(seam->lock);
        return seam->reads;
    }
};

// The bytes of slab rows, copied out through the weights.
inline std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> rowBytes(const MXFP4Weights& weights,
                                                                                const std::vector<std::int32_t>& rows) {
    // The operand gets no lease, so nothing here stops the slots from being refilled. The caller
    // has to keep its Gathered alive during the call. Rows are copied out in the order given,
    // repeats included.
    const auto operand = DeepSeekV41GatherOperand::make(weights, rows, nullptr);
    const MXFP4Weights stack = operand->stackedWeights();
    return {arrayBytes(stack.packed()), arrayBytes(stack.scales())};
}

}  // namespace corvane::v41slabtesting
