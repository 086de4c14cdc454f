// The expert tile pool through its read seam and a manual queue: construction limits, the schedule
// budget, least-recently-used eviction, in-flight waits, failed background and demand reads, held
// entries refusing admission, spares, the stack scratch and operand buffers, counting phases, and
// shutdown racing background reads and leases; and a pool released on its own worker.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "deepseek-v41/experts/tests/ManualQueue.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"

namespace corvane {
namespace {

using namespace v41experttesting;
using Pool = DeepSeekV41ExpertTilePool;
using Request = Pool::Request;
using Phase = DeepSeekV41ExpertCountingPhase;

// The fake tile is exactly filled by two experts: packed runs at 0..<48 and 48..<96, then scale
// runs at 96..<112 and 112..<128. A whole-tile entry is therefore 128 bytes and a runs-only entry
// 48 + 16 = 64. A change to one length has to keep 2 * 48 + 2 * 16 equal to the stride.
constexpr std::int64_t stride = 128;
constexpr std::int64_t packedRun = 48;
constexpr std::int64_t scaleRun = 16;

// A request of tile `tile` of one fake container; `half` present: runs only.
Request fakeRequest(std::int64_t tile, std::optional<std::int64_t> half = std::nullopt) {
    Request request;
    // The half is part of the key, so halves 0 and 1 of one tile, and the whole tile with no half,
    // are three different entries. Without a half the run offsets below fall back to those of half
    // 0.
    request.key = {"layers00", DeepSeekV41ExpertProjection::gate, tile, half};
    request.fileReference = "layers00/experts-w1.mxfp4tile";
    // Tiles lie back to back in one file, so consecutive tile numbers are neighbouring ranges:
    // tile 1 starts at 128, where tile 0 ends. The schedule test counts on this for its adjacency
    // figure.
    request.tileOffset = static_cast<std::uint64_t>(tile * stride);
    request.tileStride = stride;
    request.packedOffsetInTile = half.value_or(0) * packedRun;
    request.packedBytes = packedRun;
    request.scaleOffsetInTile = 96 + half.value_or(0) * scaleRun;
    request.scaleBytes = scaleRun;
    return request;
}

// The byte depends on tile, half and offset, wrapping at 256, so an entry filled for another key
// shows up in a comparison. A missing half counts as 7 to keep whole tiles apart from halves: at
// offset 0 tile 3 gives 93 + 35 = 128 whole, 93 for half 0 and 98 for half 1.
std::byte patternByte(const Request& request, std::int64_t offset) {
    return static_cast<std::byte>(request.key.tile * 31 + request.key.half.value_or(7) * 5 + offset);
}

// The read seam: fills the destination with the request's pattern, records every call, and fails
// the calls `fails` picks.
struct FakeReads {
    std::mutex lock;
    std::vector<Pool::Key> calls;
    // Called after the lock is released, possibly on another thread than the test's. Set it before
    // a read can start and change it only when none is running. Left empty, no read fails.
    std::function<bool(const Request&, std::size_t call)> fails;

    Pool::ReadFunction function() {
        // The function captures the address of this object, so the object has to stay in place for
        // as long as a pool may still read through it.
        return [this](const Request& request, bool, std::byte* destination, std::int64_t bytes) {
            std::size_t call = 0;
            {
                // The call's number and its record are taken under one lock, so concurrent reads
                // get distinct numbers counting from 0. A call that goes on to fail is counted
                // too, and it throws before it writes a byte.
                const std::lock_guard held(lock);
                call = calls.size();
                calls.push_back(request.key);
            }
            if (fails && fails(request, call)) {
                throw v41::expertsError("fake read of tile " + std::to_string(request.key.tile) + " failed");
            }
            for (std::int64_t i = 0; i < bytes; ++i) destination[i] = patternByte(request, i);
        };
    }
    std::size_t count() {
        const std::lock_guard held(lock);
        return calls.size();
    }
};

struct PoolSetup {
    std::int64_t slots = 3;
    std::int64_t workers = 2;
    bool verifies = true;
    // Left unset, the pool uses its own limit, which the construction test shows as 3 for two
    // workers, that is workers + 1.
    std::optional<std::int64_t> spareLimit{};
    std::int64_t scratchLimit = 1 << 20;
};

struct PoolFixture {
    // Background reads wait here until the test calls runAll, which lets a test look at the pool
    // while a read is in flight and choose when it finishes.
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    FakeReads reads;
    std::shared_ptr<DeepSeekV41ExpertReadTimings> timings = std::make_shared<DeepSeekV41ExpertReadTimings>();
    std::shared_ptr<DeepSeekV4ReadAccounting> accounting = std::make_shared<DeepSeekV4ReadAccounting>();
    // Declared last so that the fixture lets go of the pool before the reads, whose address the
    // pool's read function holds.
    std::shared_ptr<Pool> pool;

    explicit PoolFixture(const PoolSetup& setup = {}) {
        Pool::Configuration configuration;
        configuration.slots = setup.slots;
        configuration.workers = setup.workers;
        configuration.verifiesTileDigests = setup.verifies;
        configuration.spareEntryLimit = setup.spareLimit;
        configuration.stackScratchLimitBytes = setup.scratchLimit;
        configuration.readTimings = timings;
        configuration.readAccounting = accounting;
        configuration.queue = queue;
        configuration.read = reads.function();
        pool = Pool::create(configuration);
    }

    // Leases the request and returns the entry's bytes.
    std::vector<std::byte> lease(const Request& request) {
        // The bytes are copied while the entry is leased. Once the callback returns, the entry may
        // be evicted and its buffer filled with another tile, so the span must not be kept.
        std::vector<std::byte> bytes;
        pool->withEntry(request, [&](std::span<const std::byte> entry) { bytes.assign(entry.begin(), entry.end()); });
        return bytes;
    }

    // Nothing leased or in flight, and every live entry buffer resident or spare.
    void expectQuiet(const char* when) const {
        EXPECT_EQ(pool->leasedEntryCount(), 0) << when;
        EXPECT_EQ(pool->inFlightCount(), 0) << when;
        // A buffer that is neither resident nor spare would make the live count larger than this
        // sum. Run the queue first: a read still queued counts as in flight and fails the check
        // above.
        EXPECT_EQ(pool->liveTileBufferCount(), pool->residentCount() + pool->spareEntryCount()) << when;
    }
};

std::vector<std::byte> expectedEntry(const Request& request, bool wholeTile) {
    // The entry is 128 bytes for a whole tile and 64 for runs. The pattern runs on from 0 across
    // the entry in both cases, since the fake read numbers bytes by their place in the
    // destination, not in the file.
    std::vector<std::byte> bytes(static_cast<std::size_t>(*request.entryBytes(wholeTile)));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = patternByte(request, static_cast<std::int64_t>(i));
    return bytes;
}

TEST(V41ExpertTilePool, ConstructionLimits) {
    struct Case {
        const char* name;
        std::int64_t slots, workers;
        std::optional<std::int64_t> spares;
        std::int64_t scratch;
        std::string refusal;
    };
    // With two workers the spare limit may be 0 to 3. The negative scratch case leaves the limit
    // unset and its refusal still reports 3, which pins the default as well as the message.
    const std::vector<Case> cases{
        {"no slot", 0, 2, std::nullopt, 0,
         "experts: an expert tile pool needs at least one slot and one worker; got 0 and 2"},
        {"no worker", 4, 0, std::nullopt, 0,
         "experts: an expert tile pool needs at least one slot and one worker; got 4 and 0"},
        {"spares above workers + 1", 4, 2, 4, 0,
         "experts: an expert tile pool keeps 0...3 spare entries and a non-negative stack scratch; got 4 and 0 bytes"},
        {"negative spares", 4, 2, -1, 0,
         "experts: an expert tile pool keeps 0...3 spare entries and a non-negative stack scratch; got -1 and 0 bytes"},
        {"negative scratch", 4, 2, std::nullopt, -5,
         "experts: an expert tile pool keeps 0...3 spare entries and a non-negative stack scratch; got 3 and -5 bytes"},
        {"spares equal to workers + 1", 4, 2, 3, 0, "no refusal"},
    };
    for (const Case& c : cases) {
        Pool::Configuration configuration;
        configuration.slots = c.slots;
        configuration.workers = c.workers;
        configuration.spareEntryLimit = c.spares;
        configuration.stackScratchLimitBytes = c.scratch;
        configuration.queue = std::make_shared<ManualQueue>();
        EXPECT_EQ(v41Refusal([&] { (void)Pool::create(configuration); }), c.refusal) << c.name;
    }
}

TEST(V41ExpertTilePool, OneSlotNeverReadsAheadAndReplacesItsEntryAtEachMiss) {
    PoolFixture f({.slots = 1});
    // The budget for reading ahead is slots - 1, here 0, so the schedule queues nothing and each
    // lease below has to read for itself.
    f.pool->schedule({fakeRequest(0), fakeRequest(1)});
    EXPECT_EQ(f.queue->pending(), 0u);
    EXPECT_EQ(f.lease(fakeRequest(0)), expectedEntry(fakeRequest(0), true));
    EXPECT_EQ(f.lease(fakeRequest(1)), expectedEntry(fakeRequest(1), true));
    EXPECT_EQ(f.lease(fakeRequest(0)), expectedEntry(fakeRequest(0), true));
    // Tile 1 replaces tile 0 in the only slot, and the second lease of tile 0 replaces tile 1, so
    // three leases make three reads and no hit.
    EXPECT_EQ(f.pool->tileReads(), 3);
    EXPECT_EQ(f.pool->tileHits(), 0);
    EXPECT_EQ(f.pool->residentCount(), 1);
    EXPECT_EQ(f.pool->readConcurrency(), 3);
    EXPECT_EQ(f.pool->tileStrideBytes(), stride);
    EXPECT_EQ(f.pool->entryCapacityBytes(), stride);
    // withEntry hands back what its callback returns. This lease finds tile 0 resident and so
    // counts as a hit, which is why it comes after the check that there were none.
    EXPECT_EQ(f.pool->withEntry(fakeRequest(0), [](std::span<const std::byte> bytes) { return bytes.size(); }),
              static_cast<std::size_t>(stride));
    f.expectQuiet("after three misses");
}

TEST(V41ExpertTilePool, ScheduleStartsOneReadPerKeyWithinTheBudget) {
    PoolFixture f({.slots = 3});
    // Three slots allow two new reads. Tile 0 takes the first, its duplicate is passed over, tile
    // 1 takes the second, and tile 2 is left unread because the budget is spent.
    f.pool->schedule({fakeRequest(0), fakeRequest(0), fakeRequest(1), fakeRequest(2)});
    EXPECT_EQ(f.queue->pending(), 2u) << "slots - 1 new reads; the duplicate costs nothing";
    f.pool->schedule({fakeRequest(1), fakeRequest(0)});
    EXPECT_EQ(f.queue->pending(), 2u) << "both keys are in flight";
    EXPECT_EQ(f.queue->runAll(), 2);
    EXPECT_EQ(f.reads.count(), 2u);
    f.pool->schedule({fakeRequest(0), fakeRequest(1)});
    EXPECT_EQ(f.queue->pending(), 0u) << "both keys are resident";
    EXPECT_EQ(f.lease(fakeRequest(1)), expectedEntry(fakeRequest(1), true));
    EXPECT_EQ(f.pool->tileHits(), 1);
    const DeepSeekV41ExpertReadTimings::Summary summary = f.timings->summary({}, 1);
    // The three schedule calls count as three batches although the last two start nothing, while
    // the requests are the two reads that were started. Both of those count as adjacent, as tile 0
    // ends at byte 128 where tile 1 begins.
    EXPECT_EQ(summary.batches, 3);
    EXPECT_EQ(summary.batchRequests, 2);
    EXPECT_EQ(summary.adjacentInBatch, 2) << "tiles 0 and 1 of one file are neighbours";
    f.expectQuiet("after the schedule");
}

TEST(V41ExpertTilePool, EvictsTheEntryWhoseLastUseIsOldest) {
    PoolFixture f({.slots = 2});
    (void)f.lease(fakeRequest(0));  // admitted at stamp 1
    (void)f.lease(fakeRequest(1));  // admitted at stamp 2
    (void)f.lease(fakeRequest(0));  // hit: stamp 3, so tile 1 is now the older
    (void)f.lease(fakeRequest(2));  // evicts tile 1, although tile 0 was admitted first
    EXPECT_EQ(f.reads.count(), 3u);
    (void)f.lease(fakeRequest(0));
    EXPECT_EQ(f.reads.count(), 3u) << "tile 0 stayed resident";
    (void)f.lease(fakeRequest(1));
    EXPECT_EQ(f.reads.count(), 4u) << "tile 1 was evicted";
    // A read gets its buffer before admission evicts anything, so tile 2 takes a third allocation
    // and tile 1's buffer becomes a spare only afterwards. The last lease of tile 1 then picks up
    // that spare, which is the single reuse.
    EXPECT_EQ(f.pool->tileBufferReuses(), 1) << "tile 1's evicted buffer served its own next read";
    f.expectQuiet("after the evictions");
}

TEST(V41ExpertTilePool, AHeldFullPoolRefusesAdmissionButServesTheCaller) {
    PoolFixture f({.slots = 1});
    std::vector<std::byte> inner;
    // The callback calls back into the pool, so withEntry has to allow nested leases and count
    // queries while an entry is out. With tile 0 leased in the only slot nothing can be evicted,
    // and tile 5 is read, lent and not admitted.
    f.pool->withEntry(fakeRequest(0), [&](std::span<const std::byte>) {
        EXPECT_EQ(f.pool->leasedEntryCount(), 1);
        inner = f.lease(fakeRequest(5));
        EXPECT_EQ(f.pool->spareEntryCount(), 1) << "the refused buffer became a spare after use";
    });
    EXPECT_EQ(inner, expectedEntry(fakeRequest(5), true));
    EXPECT_EQ(f.pool->residentCount(), 1);
    (void)f.lease(fakeRequest(0));
    EXPECT_EQ(f.pool->tileHits(), 1) << "tile 0 kept its place";
    f.expectQuiet("after the nested lease");
}

TEST(V41ExpertTilePool, SpareLimitZeroFreesEveryEvictedOrRefusedBuffer) {
    PoolFixture f({.slots = 1, .spareLimit = 0});
    for (std::int64_t tile = 0; tile < 4; ++tile) (void)f.lease(fakeRequest(tile));
    EXPECT_EQ(f.pool->liveTileBufferCount(), 1);
    // Each of the four misses allocates, because the buffer evicted by the one before was freed
    // instead of kept. The one live buffer is the resident tile 3, which retainedHost does not
    // count.
    EXPECT_EQ(f.pool->tileBufferAllocations(), 4);
    EXPECT_EQ(f.pool->tileBufferReuses(), 0);
    EXPECT_EQ(f.pool->retainedHost(), Pool::RetainedHost{});
}

TEST(V41ExpertTilePool, WholeTilesShareOneEntryAndRunsTakeOneEach) {
    // Both leases carry the same key without a half, so the second is served from the entry the
    // first one read.
    PoolFixture whole({.verifies = true});
    (void)whole.lease(fakeRequest(3));
    (void)whole.lease(fakeRequest(3));
    EXPECT_EQ(whole.pool->tileReads(), 1);
    EXPECT_EQ(whole.pool->tileHits(), 1);

    PoolFixture runs({.verifies = false});
    EXPECT_EQ(runs.lease(fakeRequest(3, 0)), expectedEntry(fakeRequest(3, 0), false));
    EXPECT_EQ(runs.lease(fakeRequest(3, 1)).size(), static_cast<std::size_t>(packedRun + scaleRun));
    EXPECT_EQ(runs.pool->tileReads(), 2);
    // For runs the reported stride is the entry's 64 bytes, not the 128 bytes a tile takes in the
    // file. The accounting follows the same size: two reads of 64 bytes make 128.
    EXPECT_EQ(runs.pool->tileStrideBytes(), packedRun + scaleRun);
    EXPECT_EQ(runs.accounting->snapshot().expertBytesRead, static_cast<std::uint64_t>(2 * (packedRun + scaleRun)));
}

TEST(V41ExpertTilePool, ALeaseWaitsForTheBackgroundReadOfItsKey) {
    PoolFixture f;
    f.pool->schedule({fakeRequest(4)});
    ASSERT_EQ(f.queue->pending(), 1u);
    // The read is queued before the lease starts, so the outcome does not depend on timing: the
    // lease either waits for the read in flight or finds its tile already resident. Both ways
    // there is one read and one hit.
    auto leased = std::async(std::launch::async, [&] { return f.lease(fakeRequest(4)); });
    EXPECT_EQ(f.queue->runAll(), 1);
    EXPECT_EQ(leased.get(), expectedEntry(fakeRequest(4), true));
    EXPECT_EQ(f.reads.count(), 1u) << "the lease read nothing of its own";
    EXPECT_EQ(f.pool->tileHits(), 1);
    f.expectQuiet("after the wait");
}

TEST(V41ExpertTilePool, AFailedBackgroundReadIsReadAgainOnDemand) {
    struct Case {
        const char* name;
        bool demandFails;
    };
    for (const Case c : {Case{"the demand read succeeds", false}, Case{"the demand read fails too", true}}) {
        PoolFixture f;
        // Call 0 is the background read, because the lease does not read a key that is in flight.
        // The lease's own demand read is then call 1, and the case decides whether it fails.
        f.reads.fails = [&](const Request&, std::size_t call) { return call == 0 || c.demandFails; };
        f.pool->schedule({fakeRequest(2)});
        auto leased = std::async(std::launch::async, [&] { return f.lease(fakeRequest(2)); });
        EXPECT_EQ(f.queue->runAll(), 1);
        if (c.demandFails) {
            // The background failure reaches neither runAll nor the caller. What the future
            // rethrows here is the failure of the demand read, and tileReads and the accounting
            // leave out reads that failed.
            EXPECT_EQ(v41Refusal([&] { (void)leased.get(); }), "experts: fake read of tile 2 failed") << c.name;
            EXPECT_EQ(f.pool->tileReads(), 0) << c.name;
            EXPECT_EQ(f.accounting->snapshot().expertBytesRead, 0u) << c.name;
        } else {
            EXPECT_EQ(leased.get(), expectedEntry(fakeRequest(2), true)) << c.name;
            EXPECT_EQ(f.pool->tileReads(), 1) << c.name;
        }
        EXPECT_EQ(f.reads.count(), 2u) << c.name;
        // Failed reads are finished reads that delivered no bytes.
        const DeepSeekV41ExpertReadTimings::Summary summary = f.timings->summary({}, 1);
        EXPECT_EQ(summary.reads, 2) << c.name;
        // The timings count both attempts but only delivered bytes: 128 when the demand read
        // succeeds and 0 when both fail.
        EXPECT_EQ(summary.bytes, c.demandFails ? 0 : stride) << c.name;
        EXPECT_EQ(summary.demandReads, 1) << c.name;
        f.expectQuiet(c.name);
        // The pool stays usable.
        f.reads.fails = nullptr;
        // The failure rule is cleared only after the future was collected, when no read is running
        // that could still call it. The key that failed must be readable again, not remembered as
        // broken.
        EXPECT_EQ(f.lease(fakeRequest(2)), expectedEntry(fakeRequest(2), true)) << c.name;
    }
}

TEST(V41ExpertTilePool, CountingPhasesSeparateReadsAndHits) {
    PoolFixture f;
    (void)f.lease(fakeRequest(0));
    // A phase change moves the counting and evicts nothing. Tile 0, read in prefill, is a hit in
    // decode, and tile 1 is decode's one read, giving reads and hits of 1, 0 and 1, 1.
    f.pool->setPhase(Phase::decode);
    EXPECT_EQ(f.pool->phase(), Phase::decode);
    (void)f.lease(fakeRequest(0));
    (void)f.lease(fakeRequest(1));
    EXPECT_EQ(f.pool->counts(Phase::prefill), (DeepSeekV41ExpertTileCounts{1, 0}));
    EXPECT_EQ(f.pool->counts(Phase::decode), (DeepSeekV41ExpertTileCounts{1, 1}));
    // The JSON object sorts its keys, so hits comes before reads although the struct lists reads
    // first.
    EXPECT_EQ(nlohmann::json(f.pool->counts(Phase::decode)).dump(), R"({"hits":1,"reads":1})");
    EXPECT_EQ(expertCountingPhaseFromRawValue(1), Phase::decode);
    EXPECT_EQ(expertCountingPhaseFromRawValue(2), std::nullopt);
}

TEST(V41ExpertTilePool, StackScratchIsLentReusedAndBounded) {
    PoolFixture f({.scratchLimit = 1000});
    const Pool::LentScratch first = f.pool->takeStackScratch(800);
    EXPECT_TRUE(first.lent);
    EXPECT_TRUE(first.fresh);
    const Pool::LentScratch whileLent = f.pool->takeStackScratch(10);
    EXPECT_FALSE(whileLent.lent) << "the kept scratch is out: a one-off";
    // The one-off goes back before the kept scratch does, and it must not take the kept place: the
    // retained size afterwards is 800, not 10.
    f.pool->returnStackScratch(whileLent);
    f.pool->returnStackScratch(first);
    EXPECT_EQ(f.pool->retainedHost().stackScratchBytes, 800);
    // A smaller request gets the same 800-byte scratch, which keeps its full size when it is
    // returned.
    const Pool::LentScratch smaller = f.pool->takeStackScratch(500);
    EXPECT_EQ(smaller.scratch, first.scratch);
    EXPECT_FALSE(smaller.fresh);
    f.pool->returnStackScratch(smaller);
    const Pool::LentScratch tooLarge = f.pool->takeStackScratch(1001);
    EXPECT_FALSE(tooLarge.lent);
    f.pool->returnStackScratch(tooLarge);
    EXPECT_EQ(f.pool->retainedHost().stackScratchBytes, 800);
    // The allocations are the 800, the 10 taken while the first was out, and the 1001 above the
    // limit of 1000. The request for 500 is the one reuse.
    EXPECT_EQ(f.pool->stackScratchAllocations(), 3);
    EXPECT_EQ(f.pool->stackScratchReuses(), 1);
    EXPECT_EQ(f.pool->peakRetainedHost().stackScratchBytes, 800);
}

TEST(V41ExpertTilePool, OperandBuffersAreReusedByExactSizeAndAtMostFourKept) {
    PoolFixture f;
    const std::int64_t page = systemPageSize();
    std::vector<std::unique_ptr<AlignedBuffer>> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(f.pool->takeOperandBuffer(2 * page));
    // The address is noted before the buffers are moved out of the vector, as the pointers left
    // there are null afterwards.
    const std::byte* last = taken.back()->pointer();
    for (auto& buffer : taken) f.pool->recycleOperandBuffer(std::move(buffer));
    EXPECT_EQ(f.pool->retainedHost().operandSpareBuffers, 4);
    EXPECT_EQ(f.pool->retainedHost().operandSpareBytes, 8 * page);
    const auto again = f.pool->takeOperandBuffer(2 * page);
    EXPECT_NE(again->pointer(), last) << "the fifth was freed, not kept";
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again->pointer()) % static_cast<std::uintptr_t>(page), 0u);
    // A kept buffer of two pages does not serve a request for one page, so this one is new. It is
    // freed at the end of the statement without being recycled, which leaves the spares at three
    // buffers, or six pages.
    EXPECT_EQ(f.pool->takeOperandBuffer(page)->count(), page);
    EXPECT_EQ(f.pool->retainedHost().operandSpareBuffers, 3);
    EXPECT_EQ(f.pool->retainedBytes(), 6 * page);
    EXPECT_EQ(f.pool->peakRetainedHost().operandSpareBytes, 8 * page);
}

TEST(V41ExpertTilePool, ShutdownLetsGoOfEverythingAndStillServesLeases) {
    PoolFixture f({.slots = 3});
    (void)f.lease(fakeRequest(0));
    (void)f.lease(fakeRequest(1));
    (void)f.lease(fakeRequest(2));
    (void)f.lease(fakeRequest(3));  // one eviction: one spare
    f.pool->returnStackScratch(f.pool->takeStackScratch(64));
    f.pool->recycleOperandBuffer(f.pool->takeOperandBuffer(64));
    f.pool->schedule({fakeRequest(8)});  // read before shutdown, finished after it
    // The scheduled read of tile 8 adds nothing to the count: a queued read takes its buffer when
    // it runs, not when it is scheduled.
    ASSERT_EQ(f.pool->liveTileBufferCount(), 4) << "three resident, one spare";
    f.pool->shutdown();
    EXPECT_EQ(f.pool->retainedHost(), Pool::RetainedHost{});
    EXPECT_EQ(f.pool->liveTileBufferCount(), 0);
    EXPECT_EQ(f.queue->runAll(), 1);
    // Four leases before shutdown and the queued read of tile 8 make five. Shutdown does not
    // cancel a queued read; it only keeps the result from being admitted.
    EXPECT_EQ(f.pool->tileReads(), 5) << "the read in flight finished";
    EXPECT_EQ(f.pool->liveTileBufferCount(), 0) << "its admission was refused and the buffer dropped";
    f.pool->schedule({fakeRequest(9)});
    EXPECT_EQ(f.queue->pending(), 0u);
    const std::size_t before = f.reads.count();
    // The same tile is leased twice on purpose: with nothing admitted after shutdown, the second
    // lease has to read again and cannot be a hit.
    EXPECT_EQ(f.lease(fakeRequest(3)), expectedEntry(fakeRequest(3), true));
    EXPECT_EQ(f.lease(fakeRequest(3)), expectedEntry(fakeRequest(3), true));
    EXPECT_EQ(f.reads.count(), before + 2) << "every lease is a demand read";
    EXPECT_EQ(f.pool->liveTileBufferCount(), 0);
    EXPECT_EQ(f.pool->residentCount(), 0);
    f.pool->recycleOperandBuffer(f.pool->takeOperandBuffer(64));
    EXPECT_EQ(f.pool->retainedHost(), Pool::RetainedHost{});
    f.expectQuiet("after shutdown");
}

TEST(V41ExpertTilePool, ShutdownWakesALeaseWaitingOnABackgroundRead) {
    PoolFixture f;
    f.pool->schedule({fakeRequest(6)});
    auto leased = std::async(std::launch::async, [&] { return f.lease(fakeRequest(6)); });
    // Shutdown may come before the lease starts or while it waits, and the test holds for either
    // order. The lease must return the right bytes and no buffer may stay alive, so the number of
    // reads is not checked.
    f.pool->shutdown();
    EXPECT_EQ(f.queue->runAll(), 1);
    EXPECT_EQ(leased.get(), expectedEntry(fakeRequest(6), true));
    EXPECT_EQ(f.pool->liveTileBufferCount(), 0);
    f.expectQuiet("after the race");
}

TEST(V41ExpertTilePool, AQueuedReadOfAReleasedPoolDoesNothing) {
    PoolFixture f;
    f.pool->schedule({fakeRequest(1)});
    f.pool.reset();
    // The queued job still runs and is counted, but it must not keep the pool alive: with the last
    // owner gone it finds no pool and makes no read.
    EXPECT_EQ(f.queue->runAll(), 1);
    EXPECT_EQ(f.reads.count(), 0u);
}

TEST(V41ExpertTilePool, ReleasedOnItsOwnWorkerTheQueueEndsElsewhere) {
    // The real queue: the read holds the last reference when the owner lets go. The read's state is
    // shared, since the read may still be returning when the test ends.
    struct Gate {
        // Guards both flags. They are set under it and waited for with a predicate, so a
        // notification sent before the other side waits is not lost.
        std::mutex lock;
        std::condition_variable wake;
        bool entered = false;
        bool proceed = false;
    };
    const auto gate = std::make_shared<Gate>();
    Pool::Configuration configuration;
    configuration.slots = 2;
    configuration.workers = 1;
    configuration.read = [gate](const Request&, bool, std::byte*, std::int64_t) {
        std::unique_lock held(gate->lock);
        gate->entered = true;
        gate->wake.notify_all();
        gate->wake.wait(held, [&] { return gate->proceed; });
    };
    // The configuration is moved in, because a copy left here would hold its own reference to the
    // gate and the loop on use_count at the end would never finish.
    auto pool = Pool::create(std::move(configuration));
    const std::weak_ptr<Pool> weak = pool;
    pool->schedule({fakeRequest(0)});
    {
        // The owner may let go only once the read is running on the worker. A read still queued
        // does not hold the pool, and the reset would then destroy it on this thread.
        std::unique_lock held(gate->lock);
        gate->wake.wait(held, [&] { return gate->entered; });
    }
    pool.reset();
    EXPECT_FALSE(weak.expired()) << "the background read holds the pool";
    {
        const std::lock_guard held(gate->lock);
        gate->proceed = true;
    }
    gate->wake.notify_all();
    // The pool's read function holds the gate until the pool is gone.
    while (gate.use_count() > 1) std::this_thread::yield();
    // The gate's count falls to one only when the pool's read function is destroyed, which happens
    // after the last reference to the pool has gone, so the weak pointer must have expired by now.
    EXPECT_TRUE(weak.expired());
}

TEST(V41ExpertTilePool, ConcurrentLeasesAndPrefetchesKeepTheCountsBalanced) {
    // The real queue under several callers: every lease returns its key's bytes.
    FakeReads reads;
    Pool::Configuration configuration;
    configuration.slots = 4;
    configuration.workers = 2;
    configuration.read = reads.function();
    configuration.verifiesTileDigests = true;
    configuration.spareEntryLimit = 2;
    auto pool = Pool::create(configuration);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                // Nine tiles over four slots keep evictions going. As 7 and 9 share no factor,
                // each caller passes through all nine tiles, caller 0 in the order 0, 7, 5, 3, 1,
                // 8, 6, 4, 2, with the others starting at 3 and 6.
                const std::int64_t tile = (i * 7 + t * 3) % 9;
                pool->schedule({fakeRequest((tile + 1) % 9), fakeRequest((tile + 2) % 9)});
                pool->withEntry(fakeRequest(tile), [&](std::span<const std::byte> bytes) {
                    const auto expected = expectedEntry(fakeRequest(tile), true);
                    // The comparison is made inside the lease, so it would also catch a buffer
                    // refilled by another caller's read while this one still holds it.
                    if (!std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end())) ++wrong;
                });
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    pool->shutdown();
    pool.reset();
}

}  // namespace
}  // namespace corvane
