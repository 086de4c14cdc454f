// The expert slab pool over the generated artifacts: reservations, refused pools and slabs, gathers
// whose slab rows hold the generator's bytes (whole verified tiles or single experts), slot reuse
// and refusals, background fills on a manual executor, fences held weakly, counting, shutdown, and
// slot reads that refuse damaged requests.
#include <gtest/gtest.h>

#include <thread>

#include "deepseek-v41/experts/tests/SlabPoolFixture.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {
namespace {

using namespace v41slabtesting;
using AccountingPhase = DeepSeekV4PhaseAccounting::Phase;

// The packed and scale regions are each sized as slots times members times bytes. A region larger
// than one page is rounded up to whole pages on its own, and then the two are added.
TEST(V41SlabPool, Reservation) {
    struct Case {
        const char* name;
        std::int64_t slots, members, packed, scale, page;
        std::optional<std::uint64_t> expected;
    };
    // In the first case 3 x 6,000 = 18,000 packed bytes become two pages, 32,768, and 1,125 scale
    // bytes are added unrounded. In the second the scale region is exactly one page and also stays
    // as it is. In the last case the product fits, but the next multiple of 4,096 is 2^63, which a
    // signed 64-bit value cannot hold.
    const std::vector<Case> cases{
        {"packed rounded up past a page, scale kept", 3, 1, 6000, 375, 16384, 33893},
        {"regions of at most one page are unchanged", 1, 1, 10000, 16384, 16384, 26384},
        {"a region of 20,000 becomes 32,768", 1, 2, 10000, 0, 16384, 32768},
        {"members multiply the slots", 3, 2, 6000, 375, 16384, 49152 + 2250},
        {"nothing reserved for no slots", 0, 2, 6000, 375, 4096, 0},
        {"a negative byte count", 3, 1, -1, 375, 4096, std::nullopt},
        {"a page below 1", 3, 1, 6000, 375, 0, std::nullopt},
        {"a product past 2^63", INT64_MAX, 2, 1, 1, 4096, std::nullopt},
        {"rounding past 2^63", 1, 1, INT64_MAX - 5, 0, 4096, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SlabPool::reservation(c.slots, c.members, c.packed, c.scale, c.page), c.expected) << c.name;
    }
}

TEST(V41SlabPool, APoolNeedsASlotAWorkerAndAnExpertPerTile) {
    struct Case {
        std::int64_t slots, workers, experts;
        const char* numbers;
    };
    // Each case sets one of the three numbers to 0 and leaves the others at 1. The refusal lists
    // slots, workers and experts in that order, whichever of them is at fault.
    for (const Case& c : {Case{0, 1, 1, "0, 1 and 1"}, Case{1, 0, 1, "1, 0 and 1"}, Case{1, 1, 0, "1, 1 and 0"}}) {
        SlabPool::Options options;
        options.slotsPerProjection = c.slots;
        options.workers = c.workers;
        options.expertsPerTile = c.experts;
        EXPECT_EQ(v41Refusal([&] { (void)SlabPool::make(options); }),
                  std::string("experts: an expert slab needs at least one slot, one worker and one expert a tile; "
                              "got ") +
                      c.numbers);
    }
}

TEST(V41SlabPool, SlabsRefuseWhatARowCannotHold) {
    PoolRig rig(pairs, 2, false);
    // A valid placement that each case copies and then damages, so a refusal can be traced to the
    // one changed field.
    const DeepSeekV41ExpertPlacement good = rig.block->placement(0, Projection::gate);
    struct Case {
        const char* name;
        std::function<void(DeepSeekV41ExpertPlacement&)> damage;
        std::int64_t rowCount;
        std::string refusal;
    };
    // Gathered rows are numbered with 32-bit signed integers, and 2^31 is one more than the
    // largest of them. That case leaves the placement intact so that the row count alone is
    // refused.
    const std::vector<Case> cases{
        {"columns not a multiple of 32", [](auto& p) { p.columns += 8; }, 2, "which is not an MXFP4 expert"},
        {"a scale group other than 32", [](auto& p) { p.scaleGroupSize = 16; }, 2, "which is not an MXFP4 expert"},
        {"packed bytes of another shape", [](auto& p) { p.packedBytes += 1; }, 2, "which is not an MXFP4 expert"},
        {"2^31 rows", [](auto&) {}, std::int64_t{1} << 31, "w1's slab of 2147483648 rows cannot be addressed"},
    };
    for (const Case& c : cases) {
        DeepSeekV41ExpertPlacement placement = good;
        c.damage(placement);
        const std::string refusal =
            v41Refusal([&] { (void)SlabPool::makeSlab(Projection::gate, placement, c.rowCount, 2, 1); });
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.name << ": " << refusal;
        // Searching backwards from position 0 makes this a test of the prefix: each refusal must
        // begin with the slab and the projection's name.
        EXPECT_EQ(refusal.rfind("experts: expert slab: w1", 0), 0u) << refusal;
    }
    // Fills write through a raw pointer while gathers read the array, so both must use the same
    // storage. The callback returns a separate, evaluated copy in place of the array it is given.
    // The marker written through the pointer then does not show up in the array, and makeSlab must
    // refuse.
    EXPECT_EQ(v41Refusal([&] {
                  (void)SlabPool::makeSlab(Projection::gate, good, 2, 2, 1, [](const tensor::array& evaluated) {
                      tensor::array copied = tensor::copy(evaluated);
                      copied.eval();
                      return copied;
                  });
              }),
              "experts: expert slab: a write through the slab's pointer was not visible to MLX, so the pointer is "
              "not the array's storage; refusing to run on a copy");

    // Four rows are two slots of two experts each, so the slab must report the same reservation as
    // 2 slots with 2 members.
    const auto slab = SlabPool::makeSlab(Projection::gate, good, 4, 2, 2);
    EXPECT_EQ(slab->rowCount, 4);
    EXPECT_EQ(slab->reservedBytes, *SlabPool::reservation(2, 2, good.packedBytes, good.scaleBytes, systemPageSize()));
    EXPECT_TRUE(std::all_of(slab->packedView.begin(), slab->packedView.end(), [](std::byte b) {
        return b == std::byte{0};
    })) << "the visibility markers are cleared again";
    EXPECT_TRUE(
        std::all_of(slab->scaleView.begin(), slab->scaleView.end(), [](std::byte b) { return b == std::byte{0}; }));
    // The base pointer is the address of the array's own data, which is what lets bytes written by
    // a fill reach a gather without a copy.
    EXPECT_EQ(static_cast<const void*>(slab->packedBase),
              static_cast<const void*>(slab->weights.packed().data<std::uint8_t>()));
}

TEST(V41SlabPool, GatheredRowsHoldTheGeneratorsBytes) {
    struct Case {
        const Tiling* tiling;
        bool verifies;
    };
    // Tiles of two and of one are each tried with and without verification, because the mode
    // decides both how a row is numbered and how many bytes a fill reads.
    for (const Case& c : {Case{&pairs, true}, Case{&pairs, false}, Case{&singles, true}, Case{&singles, false}}) {
        SCOPED_TRACE(std::string(c.tiling->name) + (c.verifies ? " verified" : " runs only"));
        PoolRig rig(*c.tiling, 8, c.verifies);
        for (const Projection projection : allDeepSeekV41ExpertProjections) {
            // Four distinct experts out of order, with 5 repeated. Rows must follow this order
            // even if the pool acquires its slots in another.
            const std::vector<std::int64_t> experts{5, 0, 5, 3, 7};
            SlabPool::Gathered gathered = rig.pool->gather(rig.requests(experts, projection));
            ASSERT_EQ(gathered.rows.size(), experts.size());
            EXPECT_EQ(gathered.rows[0], gathered.rows[2]) << "a repeated expert gets one row";
            // The comparison runs while the Gathered and its lease are alive, so the rows cannot
            // be refilled before they are copied out.
            EXPECT_EQ(rowBytes(gathered.weights, gathered.rows),
                      plannedStack(*c.tiling, "layers01", projection, experts));
        }
        // Checked after all three projections have been gathered. The total is the sum of one
        // 8-slot reservation a projection, sized from expert 0's placement with the system's page
        // size.
        std::uint64_t reserved = 0;
        for (const Projection projection : allDeepSeekV41ExpertProjections) {
            const auto placed = rig.block->placement(0, projection);
            reserved += *SlabPool::reservation(8, rig.pool->membersPerSlot(), placed.packedBytes, placed.scaleBytes,
                                               systemPageSize());
        }
        EXPECT_EQ(rig.pool->reservedBytes(), reserved);
    }
}

// Asks for both experts of one tile, first from a verifying pool and then from a runs-only pool,
// and compares the reads, slots and row numbers.
TEST(V41SlabPool, AVerifiedTileTakesOneSlotForBothItsExperts) {
    PoolRig verified(pairs, 4, true);
    const std::int64_t partner = verified.partnerOf(4);
    ASSERT_GE(partner, 0);
    const std::int64_t half = verified.block->tileAndHalf(4).second;
    SlabPool::Gathered both = verified.pool->gather(verified.requests({4, partner}));
    EXPECT_EQ(verified.pool->tileReads(), 1);
    EXPECT_EQ(verified.reads(), 1) << "one read of the whole tile";
    EXPECT_EQ(both.lease->slots().size(), 1u);
    const std::int32_t slot = static_cast<std::int32_t>(both.lease->slots().front());
    // In a verified pair pool a row is twice the slot plus the half. If the tile lands in slot 3
    // and expert 4 is half 1, expert 4 is row 7 and its partner row 6.
    EXPECT_EQ(both.rows, (std::vector<std::int32_t>{2 * slot + static_cast<std::int32_t>(half),
                                                    2 * slot + static_cast<std::int32_t>(1 - half)}));

    // Without verification the halves have separate keys, so the same two experts cost two reads
    // and two slots.
    PoolRig runs(pairs, 4, false);
    SlabPool::Gathered apart = runs.pool->gather(runs.requests({4, partner}));
    EXPECT_EQ(runs.pool->tileReads(), 2);
    EXPECT_EQ(apart.lease->slots().size(), 2u);
    // Slots are acquired in tile and half order; rows follow the request order.
    const auto slotOfHalf = [&](std::int64_t h) { return static_cast<std::int32_t>(apart.lease->slots()[h]); };
    // A slot holds one expert here, so row and slot numbers are equal. If expert 4 is half 1, its
    // row is slots()[1] and its partner's is slots()[0], although expert 4 was asked for first.
    EXPECT_EQ(apart.rows, (std::vector<std::int32_t>{slotOfHalf(half), slotOfHalf(1 - half)}));
}

// Two slots serve the experts 0, 1, 0, 2, 0 in turn. Each gather sits in its own braces so that
// its lease ends at once; a lease still held would keep its slot from being replaced.
TEST(V41SlabPool, SlotsAreReusedLeastRecentlyUsedFirstAndCounted) {
    PoolRig rig(singles, 2, false);
    const int fds = openDescriptorCount();
    { auto first = rig.pool->gather(rig.requests({0})); }
    { auto second = rig.pool->gather(rig.requests({1})); }
    { auto hit = rig.pool->gather(rig.requests({0})); }  // 0 is now the newer
    // Switching the phase affects the counts from here on. The prefill counts already made stay as
    // 2 reads and 1 hit.
    rig.pool->setPhase(SlabPool::CountingPhase::decode);
    { auto evicting = rig.pool->gather(rig.requests({2})); }  // replaces 1
    { auto again = rig.pool->gather(rig.requests({0})); }
    // Experts 0, 1 and 2 are each read once. The last gather of 0 is a hit because its earlier hit
    // made 1 the older entry; replacing by fill order would have dropped 0 and caused a fourth
    // read.
    EXPECT_EQ(rig.pool->tileReads(), 3);
    EXPECT_EQ(rig.pool->tileHits(), 2);
    EXPECT_EQ(rig.pool->counts(SlabPool::CountingPhase::prefill), (SlabPool::TileCounts{2, 1}));
    EXPECT_EQ(rig.pool->counts(SlabPool::CountingPhase::decode), (SlabPool::TileCounts{1, 1}));
    const auto placement = rig.block->placement(0, Projection::gate);
    // Only fills add bytes: three reads of one expert's packed and scale runs, and nothing for the
    // two hits.
    EXPECT_EQ(rig.readAccounting->snapshot().expertBytesRead,
              3u * static_cast<std::uint64_t>(placement.packedBytes + placement.scaleBytes));
    const auto summary = rig.timings->summary({}, 1);
    EXPECT_EQ(summary.reads, 3);
    EXPECT_EQ(summary.demandReads, 3) << "demand fills count as demand reads";
    // The number of open descriptors is back at its starting value, so the fills left no file
    // open.
    EXPECT_EQ(openDescriptorCount(), fds);
}

TEST(V41SlabPool, AGatherThatCannotFitFailsAfterReturningItsSlots) {
    PoolRig rig(singles, 2, false);
    // Expert 6 keeps one of the two slots for as long as this lease lives.
    SlabPool::Gathered holding = rig.pool->gather(rig.requests({6}));
    // The gather takes the one free slot for its first expert and finds none for the second. The
    // refusal therefore counts 2 slots as held, one by the earlier lease and one by the failing
    // gather itself.
    EXPECT_EQ(v41Refusal([&] {
                  (void)rig.pool->gather(rig.requests({0, 1}));
              }),
              "experts: expert slab: w1 has 2 slots, 2 of them held by operands still alive; one more expert does "
              "not fit. A gather needs at most expertsPerToken slots of one projection at a time");
    // Dropping the lease is enough to free the slot, even though the weights are still held. The
    // next gather needs both slots, so it would fail if the refused one had kept its own.
    holding.lease.reset();
    SlabPool::Gathered after = rig.pool->gather(rig.requests({0, 1}));
    EXPECT_EQ(after.lease->slots().size(), 2u) << "both slots were returned";
}

TEST(V41SlabPool, AFailedDemandFillLeavesItsSlotEmptyAndReportsTheReadsError) {
    PoolRig rig(singles, 2, false);
    const auto placement = rig.block->placement(3, Projection::gate);
    // The seam compares offsets within the file, so the tile's offset is added to the start of
    // expert 3's packed run. Expert 0's reads start elsewhere and succeed.
    rig.seam->failingOffsets.insert(placement.tileOffset + static_cast<std::uint64_t>(placement.packedOffsetInTile));
    const int fds = openDescriptorCount();
    const std::string refusal = v41Refusal([&] { (void)rig.pool->gather(rig.requests({0, 3})); });
    EXPECT_NE(refusal.find("pread failed for '" + placement.fileReference + "'"), std::string::npos) << refusal;
    EXPECT_EQ(openDescriptorCount(), fds);
    EXPECT_EQ(rig.pool->tileReads(), 1) << "expert 0 was read before the failure";
    // The timings count the failed attempt as a read but give it no bytes, whereas the pool's
    // tileReads counts completed fills.
    EXPECT_EQ(rig.timings->summary({}, 1).reads, 2);
    EXPECT_EQ(rig.timings->summary({}, 1).bytes, static_cast<double>(placement.packedBytes + placement.scaleBytes))
        << "the failed read credits no bytes";
    rig.seam->failingOffsets.clear();
    // Asking again gives one hit and one new read. Had the failed slot stayed marked as expert 3,
    // this would be two hits, with rows that were never fully filled.
    SlabPool::Gathered both = rig.pool->gather(rig.requests({0, 3}));
    EXPECT_EQ(rig.pool->tileHits(), 1) << "expert 0 kept its slot";
    EXPECT_EQ(rowBytes(both.weights, both.rows), plannedStack(singles, "layers01", Projection::gate, {0, 3}));
}

TEST(V41SlabPool, PrefetchFillsInTheBackgroundAndLaterGathersHit) {
    PoolRig rig(pairs, 4, true);
    rig.pool->prefetch(rig.requests({1, 2}));
    // Experts 1 and 2 lie in different tiles, so two fills are queued. Nothing is read until the
    // test runs the queue itself.
    EXPECT_EQ(rig.executor->pending(), 2u);
    EXPECT_EQ(rig.pool->tileReads(), 0) << "prefetch never reads on the caller's thread";
    EXPECT_EQ(rig.executor->runAll(), 2);
    EXPECT_EQ(rig.pool->tileReads(), 2);
    // The reads are recorded as background reads, so the demand count stays at 0 although two
    // tiles were filled.
    EXPECT_EQ(rig.timings->summary({}, 1).demandReads, 0);
    rig.pool->prefetch(rig.requests({1}));
    EXPECT_EQ(rig.executor->pending(), 0u) << "a held key is not read again";
    EXPECT_EQ(rig.pool->tileHits(), 0) << "a prefetch counts no hit";
    // The order is the reverse of the prefetch. Both tiles are found in their slots, and the rows
    // still follow this request.
    SlabPool::Gathered gathered = rig.pool->gather(rig.requests({2, 1}));
    EXPECT_EQ(rig.pool->tileHits(), 2);
    EXPECT_EQ(rig.pool->tileReads(), 2);
    EXPECT_EQ(rowBytes(gathered.weights, gathered.rows), plannedStack(pairs, "layers01", Projection::gate, {2, 1}));
}

TEST(V41SlabPool, AFailedBackgroundFillIsDroppedAndTheDemandReadReportsIt) {
    PoolRig rig(singles, 2, false);
    const auto placement = rig.block->placement(5, Projection::gate);
    // The failure is placed at the start of the scale run, so the packed bytes may already be in
    // the slot when the fill fails. Such a slot must not be served as filled.
    rig.seam->failingOffsets.insert(placement.tileOffset + static_cast<std::uint64_t>(placement.scaleOffsetInTile));
    rig.pool->prefetch(rig.requests({5}));
    // The failed task still counts as run, and its error does not reach the code that runs the
    // queue.
    EXPECT_EQ(rig.executor->runAll(), 1);
    EXPECT_EQ(rig.pool->tileReads(), 0) << "a failed fill is not counted";
    EXPECT_EQ(rig.readAccounting->snapshot().expertBytesRead, 0u);
    // The offset is still listed, so the gather reads again by itself and meets the error first
    // hand. Once the list is cleared, the same request succeeds, which shows the slot was left
    // usable.
    const std::string refusal = v41Refusal([&] { (void)rig.pool->gather(rig.requests({5})); });
    EXPECT_NE(refusal.find("pread failed"), std::string::npos) << refusal;
    rig.seam->failingOffsets.clear();
    EXPECT_NO_THROW((void)rig.pool->gather(rig.requests({5})));
    EXPECT_EQ(rig.pool->tileReads(), 1);
}

TEST(V41SlabPool, ADemandForAKeyBeingFilledWaitsForTheFill) {
    PoolRig rig(singles, 2, false);
    // The prefetch claims the slot before the demand thread exists, so that thread cannot start a
    // read of its own for the same key.
    rig.pool->prefetch(rig.requests({4}));
    std::vector<std::int32_t> rows;
    // The demand thread waits on the filling slot until the fill runs here (or, started late, hits).
    std::thread demand([&] { rows = rig.pool->gather(rig.requests({4})).rows; });
    EXPECT_EQ(rig.executor->runAll(), 1);
    // The join must come before rows and the counters are checked, since the other thread writes
    // them.
    demand.join();
    // One read and one hit are expected whether the thread waited for the fill or arrived after
    // it.
    EXPECT_EQ(rig.pool->tileReads(), 1);
    EXPECT_EQ(rig.pool->tileHits(), 1) << "the filled slot serves the waiting demand as a hit";
    EXPECT_EQ(rows.size(), 1u);
}

// A fence ties a slot to an output that is computed lazily from its rows. The test covers an
// output destroyed before evaluation and one that outlives its lease.
TEST(V41SlabPool, AHitOnAFencedSlotWaitsForItsOutputsButDestroyedOutputsHoldNothing) {
    PoolRig rig(singles, 2, false);
    const std::int64_t inFeatures = rig.block->placement(0, Projection::gate).columns;
    const auto x = tensor::array(seededInputs(static_cast<std::size_t>(inFeatures), 3).data(),
                                 {1, static_cast<std::int32_t>(inFeatures)});
    {
        SlabPool::Gathered gathered = rig.pool->gather(rig.requests({0}));
        const auto operand = DeepSeekV41GatherOperand::make(gathered.weights, gathered.rows, gathered.lease);
        // Selecting builds the output without computing it, and the pool notes it as pending. When
        // the scope ends unevaluated, the fence goes with it, because the pool does not keep the
        // output alive.
        tensor::array abandoned = operand->select(x, {0}, {1, 1});
        EXPECT_EQ(rig.pool->pendingFences(), 1);
    }
    EXPECT_EQ(rig.pool->pendingFences(), 0) << "a destroyed output holds no rows";
    {
        SlabPool::Gathered gathered = rig.pool->gather(rig.requests({0}));
        EXPECT_EQ(rig.pool->fenceCompletions(), 0) << "nothing was evaluated for the abandoned output";
    }
    // The lambda returns the output while its operand and lease are destroyed. The slot is free
    // again, but an uncomputed result still depends on its rows, and the fence is the only thing
    // that records this.
    tensor::array kept = [&] {
        SlabPool::Gathered gathered = rig.pool->gather(rig.requests({0}));
        const auto operand = DeepSeekV41GatherOperand::make(gathered.weights, gathered.rows, gathered.lease);
        return operand->select(x, {0}, {1, 1});
    }();
    EXPECT_EQ(rig.pool->pendingFences(), 1);
    EXPECT_FALSE(kept.is_available());
    const std::int64_t hits = rig.pool->tileHits();
    { auto hit = rig.pool->gather(rig.requests({0})); }
    // The hit had to finish the pending output before handing out the slot. Otherwise a later
    // refill could change the rows before the output had read them.
    EXPECT_EQ(rig.pool->fenceCompletions(), 1);
    EXPECT_TRUE(kept.is_available()) << "the hit evaluated the pending output first";
    EXPECT_EQ(rig.pool->tileHits(), hits + 1);
    EXPECT_EQ(rig.pool->pendingFences(), 0);
    // The time spent evaluating is recorded as GPU wait, so the stall shows up in the phase
    // accounting.
    EXPECT_GT(rig.phaseAccounting->bracket(AccountingPhase::gpuWait).count, 0);
}

TEST(V41SlabPool, ShutdownFailsWaitingAndLaterGathers) {
    PoolRig rig(singles, 2, false);
    // The queue is not run before shutdown, so the slot stays in the filling state and only
    // shutdown can release a thread waiting on it.
    rig.pool->prefetch(rig.requests({4}));
    std::string waiting;
    std::thread demand([&] { waiting = v41Refusal([&] { (void)rig.pool->gather(rig.requests({4})); }); });
    // Whether the demand thread already waits on the filling slot or starts after shutdown, it fails
    // the same way.
    rig.pool->shutdown();
    // If shutdown did not wake waiting gathers, this join would never return.
    demand.join();
    EXPECT_EQ(waiting, "experts: expert slab: the pool has been shut down");
    EXPECT_EQ(v41Refusal([&] { (void)rig.pool->gather(rig.requests({1})); }),
              "experts: expert slab: the pool has been shut down");
    // Shutdown gives up the reservation at once, although a fill is still queued. That task has to
    // hold its slab's memory itself, since it runs afterwards.
    EXPECT_EQ(rig.pool->reservedBytes(), 0u);
    EXPECT_EQ(rig.executor->runAll(), 1) << "a submitted fill still runs into its dropped slab";
}

// Dropping the last reference inside a fill runs the pool's destructor on the worker thread. A
// thread cannot join itself, so the pool has to leave that worker unjoined.
TEST(V41SlabPool, APoolReleasedOnItsOwnWorkerDoesNotJoinIt) {
    const auto block = openTilingBlock(singles, "layers01");
    // No executor is given, so the fill runs on the pool's own worker and not on a manual queue.
    SlabPool::Options options;
    options.slotsPerProjection = 2;
    options.workers = 1;
    std::mutex gate;
    gate.lock();
    // The fill blocks on the mutex the test already holds, which keeps the work unfinished until
    // the test has dropped its reference. It writes no bytes and returns 1 as its count.
    options.fill = [&gate](const SlabPool::Request&, bool, std::int64_t, std::byte*, std::byte*, bool) -> std::int64_t {
        const std::lock_guard<std::mutex> held(gate);
        return 1;
    };
    std::shared_ptr<SlabPool> pool = SlabPool::make(std::move(options));
    DeepSeekV41ExpertPlacement placed = block->placement(0, Projection::gate);
    pool->prefetch({SlabPool::Request{{"layers01", Projection::gate, placed.tile, placed.half}, placed}});
    // Watches the pool without keeping it alive. The loop below ends when the destructor has been
    // entered on the worker's side.
    std::weak_ptr<SlabPool> watch = pool;
    pool.reset();  // the fill in flight now holds the last reference
    gate.unlock();
    while (!watch.expired()) std::this_thread::yield();
    SUCCEED();
}

TEST(V41SlabPool, VerifiedSlotReadsRefuseRunsOutsideTheTile) {
    PoolRig rig(pairs, 2, true);
    SlabPool::Request request = rig.request(3);
    // A verified slot receives both experts of the tile, so each buffer has room for two runs even
    // though the request names expert 3 alone.
    std::vector<std::byte> packed(static_cast<std::size_t>(2 * request.placement.packedBytes));
    std::vector<std::byte> scales(static_cast<std::size_t>(2 * request.placement.scaleBytes));
    const ModelFileAccess access = rootedAccess(pairs.folder());
    // The undamaged request is read first, so the refusals below come from the damage. The result
    // is the whole tile stride, since the digest covers the complete tile and not just the two
    // runs.
    EXPECT_EQ(DeepSeekV41ExpertSlabRead::readSlot(access, request, true, 2, packed.data(), scales.data()),
              request.placement.tileStride);
    struct Case {
        const char* name;
        std::function<void(DeepSeekV41ExpertPlacement&)> damage;
        std::string refusal;
    };
    const std::string ref = request.placement.fileReference;
    // Each case changes one field of a request that has just been read successfully. The full
    // message is compared, which also shows which of the checks refused it.
    const std::vector<Case> cases{
        {"packed run past the tile's end", [](auto& p) { p.packedOffsetInTile = p.tileStride - p.packedBytes; },
         "experts: " + ref + " places expert 3's tile runs outside its tile of " +
             std::to_string(request.placement.tileStride) + " bytes"},
        {"scale run before the tile's start", [](auto& p) { p.scaleOffsetInTile = -1; },
         "experts: " + ref + " places expert 3's tile runs outside its tile of " +
             std::to_string(request.placement.tileStride) + " bytes"},
        {"another tile stride", [](auto& p) { p.tileStride += 4096; },
         "experts: " + ref + " no longer describes the tiles the manifest was reconciled against"},
        {"a tile of other than two experts", [](auto& p) { p.packedBytes /= 2; },
         "experts: " + ref + " holds a tile of other than 2 experts; a slab slot cannot hold it"},
    };
    const int fds = openDescriptorCount();
    for (const Case& c : cases) {
        SlabPool::Request damaged = request;
        c.damage(damaged.placement);
        EXPECT_EQ(v41Refusal([&] {
                      (void)DeepSeekV41ExpertSlabRead::readSlot(access, damaged, true, 2, packed.data(), scales.data());
                  }),
                  c.refusal)
            << c.name;
    }
    SlabPool::Request unrepresentable = request;
    // With the offset at the largest unsigned 64-bit value, adding any length would wrap around to
    // a small offset. The runs-only path must refuse it before it reads from the wrong place.
    unrepresentable.placement.tileOffset = UINT64_MAX;
    EXPECT_EQ(v41Refusal([&] {
                  (void)DeepSeekV41ExpertSlabRead::readSlot(access, unrepresentable, false, 1, packed.data(),
                                                            scales.data());
              }),
              "experts: " + ref + " has an unrepresentable expert tile range");
    // The refused reads leave as many descriptors open as before, so an early exit does not leak
    // the file.
    EXPECT_EQ(openDescriptorCount(), fds);
}

}  // namespace
}  // namespace corvane
