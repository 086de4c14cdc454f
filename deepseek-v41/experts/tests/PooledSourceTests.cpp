// The pooled expert source over the generated artifacts: random routed sets give the generator's
// bytes and the direct reader's products, copied and adopted, with digests on and off; the tile
// pool's reads of real containers and their refusals; single matrices, duplicates, geometry
// refusals, routed-set counting, prefetch, adopted-buffer reuse and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertReader.hpp"
#include "deepseek-v41/experts/DeepSeekV41PooledExpertSource.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "deepseek-v41/experts/tests/ManualQueue.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

using namespace v41experttesting;
using Pool = DeepSeekV41ExpertTilePool;
using Projection = DeepSeekV41ExpertProjection;
using Source = DeepSeekV41PooledExpertSource;
using AccountingPhase = DeepSeekV4PhaseAccounting::Phase;

// What a test can vary about a fixture. Tests name just the fields they change with designated
// initialisers, which C++ requires in declaration order, so reordering these fields breaks the
// callers. The tiling is borrowed, not owned. An empty `open` selects the opener rooted at the
// tiling's folder.
struct SourceSetup {
    const Tiling* tiling = &pairs;
    bool verifies = true;
    bool adopts = false;
    std::int64_t slots = 4;
    std::shared_ptr<Executor> queue{};
    v41experts::PositionalRead positionalRead{};
    ModelFileAccess::Opener open{};
    std::string unit = "layers01";
};

// A block, a pool and a source wired together, with the accounting objects kept here and also
// handed to the pool. Tests can therefore read the counters that the pool's work changes,
// including after a refused request or a shutdown.
struct SourceFixture {
    std::shared_ptr<DeepSeekV4PhaseAccounting> phases =
        std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    std::shared_ptr<DeepSeekV4ReadAccounting> reads = std::make_shared<DeepSeekV4ReadAccounting>();
    std::shared_ptr<DeepSeekV41ExpertReadTimings> timings = std::make_shared<DeepSeekV41ExpertReadTimings>();
    std::shared_ptr<DeepSeekV41BlockArtifact> block;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Source> source;

    // The order matters: the block comes from the tiling's manifest, the pool from the finished
    // configuration, and the source from both.
    explicit SourceFixture(const SourceSetup& setup) {
        block = openTilingBlock(*setup.tiling, setup.unit);
        Pool::Configuration configuration;
        configuration.slots = setup.slots;
        configuration.workers = 2;
        // A test's own opener replaces the rooted one entirely, so one that wants real files has
        // to forward to a rooted opener itself.
        configuration.open = setup.open ? setup.open : rootedAccess(setup.tiling->folder()).opener;
        configuration.verifiesTileDigests = setup.verifies;
        configuration.readAccounting = reads;
        configuration.readTimings = timings;
        configuration.phaseAccounting = phases;
        // 8 << 20 is 8388608 bytes, or 8 MiB, of stack scratch.
        configuration.stackScratchLimitBytes = 8 << 20;
        configuration.queue = setup.queue;
        configuration.positionalRead = setup.positionalRead;
        pool = Pool::create(configuration);
        source = std::make_shared<Source>(block, pool, setup.adopts);
    }

    // Finds the first other expert whose tile index equals this one's, by scanning the whole
    // block. Returns -1 when the expert has its tile to itself, as in the tiling with one expert
    // per tile, so callers that use that tiling must handle it.
    std::int64_t partnerOf(std::int64_t expert) const {
        for (std::int64_t e = 0; e < block->expertCount(); ++e) {
            if (e != expert && block->tileAndHalf(e).first == block->tileAndHalf(expert).first) return e;
        }
        return -1;
    }

    // Checks that no lease or read is outstanding and that each live tile buffer is accounted for
    // as either a resident entry or a spare. A buffer lost by a failed read would make the live
    // count larger than that sum. Call it when the test holds no lease.
    void expectQuiet(const std::string& when) const {
        EXPECT_EQ(pool->leasedEntryCount(), 0) << when;
        EXPECT_EQ(pool->inFlightCount(), 0) << when;
        EXPECT_EQ(pool->liveTileBufferCount(), pool->residentCount() + pool->spareEntryCount()) << when;
    }
};

std::vector<std::uint8_t> resultBytes(tensor::array result) {
    tensor::eval(result);
    return arrayBytes(result);
}

TEST(V41PooledExpertSource, RandomRoutedSetsMatchTheGeneratorAndTheDirectReader) {
    // The fixed seed makes the routed sets the same on each run, as the standard defines this
    // engine's output exactly.
    std::mt19937 random(41);
    std::vector<std::vector<std::int64_t>> sets;
    for (int s = 0; s < 5; ++s) {
        std::vector<std::int64_t> set;
        // The five sizes are 2, 3, 4, 2 and 3. Expert ids are drawn from 0 to 7 with replacement,
        // so a random set may repeat an expert too.
        const int k = 2 + s % 3;
        for (int i = 0; i < k; ++i) set.push_back(static_cast<std::int64_t>(random() % 8));
        sets.push_back(set);
    }
    sets.push_back({3, 3});  // a duplicate
    for (const Tiling* tiling : {&pairs, &singles}) {
        // The block and the direct reader are shared by the four modes of a tiling, while each
        // mode gets a new pool and source, so no mode starts with tiles another one loaded.
        const auto block = openTilingBlock(*tiling, "layers01");
        DeepSeekV41ExpertReader reader(block, rootedAccess(tiling->folder()), false);
        for (const bool verifies : {true, false}) {
            for (const bool adopts : {false, true}) {
                SourceFixture f({.tiling = tiling, .verifies = verifies, .adopts = adopts});
                const std::string mode = std::string(tiling->name) + (verifies ? " digests on" : " digests off") +
                                         (adopts ? " adopted" : " copied");
                std::vector<std::vector<std::int64_t>> all = sets;
                // With one expert per tile there is no partner, and expert 1 takes its place so
                // that the set still has two distinct experts.
                all.push_back({0, f.partnerOf(0) < 0 ? 1 : f.partnerOf(0)});  // a pair where tiles hold two
                for (const auto& set : all) {
                    // Prefetching is a hint as far as results go: the operands below must hold the
                    // same bytes whether or not a tile was loaded ahead.
                    f.source->prefetch(set);
                    for (const Projection projection : allDeepSeekV41ExpertProjections) {
                        const auto operand = f.source->routedSetGatherOperand(set, projection);
                        const MXFP4Weights stacked = operand->stackedWeights();
                        const auto planned = plannedStack(*tiling, "layers01", projection, set);
                        // The stack must follow request order, duplicates included, because
                        // plannedStack appends the generator's bytes expert by expert in that
                        // order.
                        ASSERT_EQ(evaluatedBytes(stacked.packed()), planned.first) << mode;
                        ASSERT_EQ(evaluatedBytes(stacked.scales()), planned.second) << mode;
                        const auto direct = reader.gatherOperand(set, projection);
                        const auto rows = static_cast<std::int64_t>(set.size());
                        // Two input rows, seeded by the set's size, so sets of equal size are
                        // multiplied with the same inputs.
                        const std::vector<float> x = seededInputs(static_cast<std::size_t>(2 * operand->inFeatures()),
                                                                  static_cast<std::uint32_t>(rows));
                        const tensor::array input(x.data(), {2, static_cast<std::int32_t>(operand->inFeatures())},
                                                  tensor::float32);
                        std::vector<std::int32_t> positions;
                        // Positions index the stack, not the block's experts. Stepping by 5 visits
                        // each position once per input row for sizes 2 to 4: with three experts
                        // the six values are 1, 0, 2, 1, 0, 2. An operand that ignored the
                        // positions would thus pick the wrong rows.
                        for (std::int64_t j = 0; j < 2 * rows; ++j) {
                            positions.push_back(static_cast<std::int32_t>((j * 5 + 1) % rows));
                        }
                        const tensor::array product = operand->select(input, positions, {2, rows});
                        // The two operands must agree bit for bit, with no tolerance, since they
                        // hold the same weights and receive the same inputs and positions.
                        ASSERT_EQ(resultBytes(product), resultBytes(direct->select(input, positions, {2, rows})))
                            << mode;
                        // Agreement with the direct reader would not expose an error common to
                        // both, so one product is also checked against the float64 reference.
                        // Comparing addresses selects the first set itself, not a later set with
                        // equal contents.
                        if (projection == Projection::gate && &set == &all.front()) {
                            expectSelectMatchesReference(product, x, positions, 2, rows, planned.first, planned.second,
                                                         operand->outFeatures(), operand->inFeatures());
                        }
                    }
                }
                // The operands of the loops above are gone by this point, so any remaining lease
                // would be a leak.
                f.expectQuiet(mode);
            }
        }
    }
}

TEST(V41PooledExpertSource, OneExpertIsASingleMatrixAndADuplicateLeasesOneEntryTwice) {
    for (const bool adopts : {false, true}) {
        SourceFixture f({.adopts = adopts});
        const MXFP4Weights one = f.source->expertStacks({5}, Projection::down);
        // A single expert yields a plain matrix with no expert count, though the gather operand
        // for the same expert still reports a count of 1.
        EXPECT_FALSE(one.experts().has_value());
        EXPECT_EQ(f.source->gatherOperand({5}, Projection::down)->count(), 1);
        // The requests above have already moved the counters, so the checks below compare
        // differences.
        const std::int64_t readsBefore = f.pool->tileReads();
        const std::int64_t hitsBefore = f.pool->tileHits();
        const MXFP4Weights twice = f.source->expertStacks({2, 2}, Projection::up);
        // The first 2 misses and causes the one read; the second 2 finds that entry and counts as
        // a hit.
        EXPECT_EQ(f.pool->tileReads(), readsBefore + 1);
        EXPECT_EQ(f.pool->tileHits(), hitsBefore + 1);
        const auto bytes = evaluatedBytes(twice.packed());
        ASSERT_EQ(bytes.size() % 2, 0u);
        // The stack still holds two copies even though one entry served both, so its first half
        // must equal its second.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2),
                               bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)));
    }
}

TEST(V41PooledExpertSource, RefusalsBeforeAnyPoolAccess) {
    SourceFixture f({});
    EXPECT_EQ(v41Refusal([&] { (void)f.source->expertStacks({}, Projection::gate); }),
              "experts: expert source: asked for no experts");
    // Placements of two geometries: another container, another packed run.
    for (const char* change : {"file", "packed"}) {
        const auto block = f.block;
        const std::string which = change;
        // This source gets its placements and tile lookups from callbacks, which lets the test
        // alter expert 1 alone. The callbacks hold the block by shared pointer and so keep it
        // alive.
        Source mixed(
            "layers01",
            [block, which](std::int64_t expert, Projection projection) {
                DeepSeekV41ExpertPlacement placement = block->placement(expert, projection);
                if (expert == 1 && which == "file") placement.fileReference += ".other";
                if (expert == 1 && which == "packed") placement.packedBytes -= 16;
                return placement;
            },
            [block](std::int64_t expert) { return block->tileAndHalf(expert); }, f.pool, false);
        // Experts 0 and 1 now differ in file or in packed length. One stack needs a single
        // container and equal run lengths, so both differences lead to the same refusal.
        EXPECT_EQ(v41Refusal([&] {
                      (void)mixed.routedSetExpertStacks({0, 1}, Projection::gate);
                  }),
                  "experts: expert source: one projection's experts do not share a container geometry")
            << change;
    }
    // The last argument is a check that runs before the source touches the pool; what it throws
    // reaches the caller unchanged.
    Source guarded(f.block, f.pool, true, [] { throw v41::expertsError("the artifact was released"); });
    EXPECT_EQ(v41Refusal([&] { (void)guarded.gatherOperand({0}, Projection::gate); }),
              "experts: the artifact was released");
    // Expert 0 is valid, yet nothing may be read for it: the whole list is checked before the
    // first tile is requested.
    EXPECT_EQ(v41Refusal([&] {
                  (void)f.source->expertStacks({0, 8}, Projection::gate);
              }),
              "experts: expert 8 is outside 0..<8 in layers01");
    // The refusals above share this pool, so zero reads and zero hits cover them all. The refused
    // routed gate requests must not count as routed sets either.
    EXPECT_EQ(f.pool->tileReads(), 0);
    EXPECT_EQ(f.pool->tileHits(), 0);
    EXPECT_EQ(f.phases->metrics().expertRoutedSetCount, 0);
}

TEST(V41PooledExpertSource, RoutedSetsAreCountedOnGateRequestsAndRuns) {
    SourceFixture f({});
    const std::int64_t partner = f.partnerOf(4);
    // This is the one call of the three that counts: it is routed and asks for the gate. The next
    // is routed but asks for another projection, and the third asks for the gate outside the
    // routed path. Counting per projection would record one routing decision several times.
    f.source->routedSetExpertStacks({4, partner, 1}, Projection::gate);
    f.source->routedSetGatherOperand({4, partner}, Projection::up);
    f.source->expertStacks({4, partner}, Projection::gate);
    EXPECT_EQ(f.phases->metrics().expertRoutedSetCount, 1);
    // Expert 4 and its partner share a tile, which makes one collision.
    EXPECT_EQ(f.phases->metrics().expertTileCollisionCount, 1);
    // Three inner lists raise the set count from 1 to 4. Only the first holds two experts of one
    // tile, so collisions go from 1 to 2.
    const auto runs = f.source->expertMajorRuns({{4, partner}, {}, {1}}, 2);
    EXPECT_EQ(f.phases->metrics().expertRoutedSetCount, 4) << "one per inner list, the empty one too";
    EXPECT_EQ(f.phases->metrics().expertTileCollisionCount, 2);
    // Starts false so that the check also fails if no run contains expert 4.
    bool pairTogether = false;
    for (const auto& run : runs) {
        if (std::find(run.begin(), run.end(), 4) != run.end()) {
            pairTogether = std::find(run.begin(), run.end(), partner) != run.end();
        }
    }
    EXPECT_TRUE(pairTogether);
}

TEST(V41PooledExpertSource, PrefetchSchedulesProjectionMajorWithinTheBudget) {
    const auto queue = std::make_shared<ManualQueue>();
    // With digests off an entry holds one expert's runs rather than a whole tile, so experts 0 and
    // 1 need separate reads even if they share a tile. The manual queue keeps those reads pending
    // until the test runs them.
    SourceFixture f({.verifies = false, .slots = 4, .queue = queue});
    // The order given here is the order of scheduling: both experts of up come before the first of
    // gate. Two projections by two experts make four candidates, and the budget of 4 - 1 = 3
    // leaves out gate 1.
    f.source->setScopedProjections({Projection::up, Projection::gate});
    f.source->prefetch({0, 1});
    EXPECT_EQ(queue->pending(), 3u) << "slots - 1 reads: up 0, up 1, gate 0";
    // The reads run here, on the test's thread, so they are complete before the requests below.
    EXPECT_EQ(queue->runAll(), 3);
    const std::int64_t reads = f.pool->tileReads();
    (void)f.source->expertStacks({0, 1}, Projection::up);
    (void)f.source->expertStacks({0}, Projection::gate);
    // The two stacks need exactly the three prefetched entries, which gives three hits and no
    // further read.
    EXPECT_EQ(f.pool->tileReads(), reads);
    EXPECT_EQ(f.pool->tileHits(), 3);
    EXPECT_EQ(f.phases->bracket(AccountingPhase::expertPrefetch).count, 1);
    // The range check precedes scheduling, so a refused prefetch leaves the queue empty.
    EXPECT_EQ(v41Refusal([&] { f.source->prefetch({9}); }), "experts: expert 9 is outside 0..<8 in layers01");
    EXPECT_EQ(queue->pending(), 0u);
}

TEST(V41PooledExpertSource, AdoptedScalesStartOnAPageAndBuffersReturnToThePool) {
    // Each region is rounded up to a whole page on its own: 3 * 5 = 15 packed bytes and 3 * 2 = 6
    // scale bytes both take 16 with a page size of 16.
    const Source::OperandLayout layout = Source::operandLayout(3, 5, 2, 16);
    EXPECT_EQ(layout.packedRegionBytes, 16);
    EXPECT_EQ(layout.scaleRegionBytes, 16);
    // One byte over a page costs a second page: 4097 rounds up to 8192.
    EXPECT_EQ(Source::operandLayout(1, 4097, 1, 4096).packedRegionBytes, 8192);
    EXPECT_EQ(v41Refusal([] { (void)Source::operandLayout(2, 0, 4, 4096); }),
              "experts: expert source: a gather operand needs at least one expert with a non-empty packed and scale "
              "run");

    SourceFixture f({.adopts = true});
    // Kept for its address alone. It is compared after the stack is freed and must not be
    // dereferenced then.
    const std::byte* first = nullptr;
    {
        const MXFP4Weights stack = f.source->expertStacks({0, 3}, Projection::gate);
        const auto* packed = reinterpret_cast<const std::byte*>(stack.packed().data<std::uint32_t>());
        const auto* scales = reinterpret_cast<const std::byte*>(stack.scales().data<std::uint8_t>());
        const DeepSeekV41ExpertPlacement placement = f.block->placement(0, Projection::gate);
        // Both arrays lie in one buffer, with the scales starting where the rounded packed region
        // ends. The gap between them is therefore usually larger than the packed bytes themselves.
        EXPECT_EQ(
            scales - packed,
            Source::operandLayout(2, placement.packedBytes, placement.scaleBytes, systemPageSize()).packedRegionBytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(scales) % static_cast<std::uintptr_t>(systemPageSize()), 0u);
        first = packed;
        // The buffer belongs to the living stack at this point and must not be offered for reuse.
        EXPECT_EQ(f.pool->retainedHost().operandSpareBuffers, 0);
    }
    EXPECT_EQ(f.pool->retainedHost().operandSpareBuffers, 1) << "both arrays freed: the buffer is a spare";
    {
        // Another pair of gate experts has the same layout, so the spare fits and the packed data
        // starts at the same address as before.
        const MXFP4Weights again = f.source->expertStacks({5, 6}, Projection::gate);
        EXPECT_EQ(reinterpret_cast<const std::byte*>(again.packed().data<std::uint32_t>()), first);
    }
    // Five stacks alive at once, then freed: four spares are kept.
    {
        // Holding all five stacks prevents reuse between them and forces five separate buffers.
        // When the vector is destroyed they all come back, and the fifth is freed because the pool
        // keeps at most four.
        std::vector<MXFP4Weights> alive;
        for (int i = 0; i < 5; ++i) alive.push_back(f.source->expertStacks({i, 7}, Projection::gate));
    }
    EXPECT_EQ(f.pool->retainedHost().operandSpareBuffers, 4);
}

TEST(V41PooledExpertSource, AfterShutdownStacksAreStillMade) {
    for (const bool adopts : {false, true}) {
        SourceFixture f({.adopts = adopts});
        (void)f.source->expertStacks({1, 2}, Projection::down);
        // The request before this has filled the pool, so the checks below show that shutdown
        // dropped those tiles and that later requests keep none.
        f.pool->shutdown();
        const std::int64_t reads = f.pool->tileReads();
        const MXFP4Weights stack = f.source->expertStacks({1, 2}, Projection::down);
        EXPECT_EQ(evaluatedBytes(stack.packed()), plannedStack(pairs, "layers01", Projection::down, {1, 2}).first);
        // Nothing is resident any more, so the stack must read its tiles again: one read if
        // experts 1 and 2 share a tile, otherwise two.
        EXPECT_EQ(
            f.pool->tileReads(),
            reads +
                (pairs.expertsPerTile == 2 && f.block->tileAndHalf(1).first == f.block->tileAndHalf(2).first ? 1 : 2));
        EXPECT_EQ(f.pool->liveTileBufferCount(), 0);
    }
    // Here the pool is shut down before its first stack, so a buffer returned afterwards must be
    // freed rather than kept as a spare.
    SourceFixture f({.adopts = true});
    f.pool->shutdown();
    { (void)f.source->expertStacks({1, 2}, Projection::down); }
    EXPECT_EQ(f.pool->retainedHost(), Pool::RetainedHost{}) << "the adopted buffer was freed";
}

TEST(V41PooledExpertSource, AStackWhoseSecondTileFailsLeavesNothingBehind) {
    for (const bool adopts : {false, true}) {
        const std::string mode = adopts ? "adopted" : "copied";
        // Declared before the fixture because the read callback refers to it and must find it
        // alive for as long as the pool can read.
        int reads = 0;
        SourceFixture f(
            {.adopts = adopts, .positionalRead = [&](int fd, void* into, std::size_t length, off_t offset) -> ssize_t {
                 // The first tile loads and the second fails, so the stack is abandoned with one
                 // lease already used. Reads from the third on succeed, which the retry below
                 // depends on. errno is set because a positional read reports its cause there.
                 if (++reads == 2) {
                     errno = EIO;
                     return -1;
                 }
                 return ::pread(fd, into, length, offset);
             }});
        // Looks for the first expert in a different tile from expert 0; two experts of one tile
        // would need a single read and never reach the failure.
        std::int64_t other = 0;
        while (f.block->tileAndHalf(other).first == f.block->tileAndHalf(0).first) ++other;
        const int before = openDescriptorCount();
        const std::string refusal = v41Refusal([&] { (void)f.source->expertStacks({0, other}, Projection::gate); });
        EXPECT_NE(refusal.find("pread failed"), std::string::npos) << mode << ": " << refusal;
        // The descriptor opened for this request must not stay open after the failure.
        EXPECT_EQ(openDescriptorCount(), before) << mode;
        f.expectQuiet(mode);
        EXPECT_EQ(f.pool->retainedHost().operandSpareBuffers, 0) << mode << ": the failed stack's buffer was freed";
        // Only the successful read is counted, not the one that failed.
        EXPECT_EQ(f.pool->tileReads(), 1) << mode;
        // The scratch went back: the next copied stack reuses it.
        const MXFP4Weights stack = f.source->expertStacks({0, other}, Projection::gate);
        EXPECT_EQ(evaluatedBytes(stack.packed()), plannedStack(pairs, "layers01", Projection::gate, {0, other}).first)
            << mode;
        // An adopting source builds its stack in an operand buffer and not in the scratch, so this
        // count says nothing about it.
        if (!adopts) {
            EXPECT_EQ(f.pool->stackScratchReuses(), 1) << mode;
        }
    }
}

// ---- The pool's reads of real containers ----------------------------------------------------------

struct ContainerFault {
    const char* name;
    // Chooses the path under test: whole tiles checked against their digest, or one expert's
    // packed and scale runs without a check.
    bool verifies;
    // Changes the request made from expert 0's up placement.
    std::function<void(Pool::Request&)> change;
    // Empty means that the real read is used, for faults that lie in the request itself.
    v41experts::PositionalRead read;
    // Builds the exact expected message from the changed request. Null means that the refusal is
    // matched by its digest wording instead.
    std::function<std::string(const Pool::Request&)> refusal;
};

TEST(V41ExpertTilePoolReads, RefusedReadsFailTheLeaseAndThePoolStaysUsable) {
    const std::vector<ContainerFault> faults{
        {"a tile stride the header no longer has",
         true,
         [](Pool::Request& r) { r.tileStride += 16384; },
         {},
         [](const Pool::Request& r) {
             // With digests on, the request is compared with the container's header before its
             // tile is accepted, so a stride that differs is refused by name of the file.
             return "experts: " + r.fileReference +
                    " no longer describes the tiles the manifest was reconciled against";
         }},
        {"runs without packed bytes",
         false,
         [](Pool::Request& r) {
             r.packedBytes = 0;
             r.key.tile = 99;
         },
         {},
         [](const Pool::Request& r) {
             return "experts: " + r.fileReference + " has an unrepresentable expert tile range";
         }},
        {"a runs range beyond the signed offsets",
         false,
         [](Pool::Request& r) {
             // The offset alone still fits a signed 64-bit integer, but 8 bytes from the maximum
             // there is no room for the runs, so the end of the range cannot be represented.
             r.tileOffset = static_cast<std::uint64_t>(INT64_MAX) - 8;
             r.key.tile = 98;
         },
         {},
         [](const Pool::Request& r) {
             return "experts: " + r.fileReference + " has an unrepresentable expert tile range";
         }},
        {"an I/O error", true, nullptr,
         [](int, void*, std::size_t, off_t) -> ssize_t {
             errno = EIO;
             return -1;
         },
         [](const Pool::Request& r) {
             // Storage errors come out with the prefix "other: ", whereas the artifact's own
             // refusals carry "experts: ".
             return std::string("other: ") + StorageCoreError::posix("pread", r.fileReference, EIO).what();
         }},
        {"a short runs read", false, nullptr, [](int, void*, std::size_t, off_t) -> ssize_t { return 0; },
         [](const Pool::Request& r) {
             // A read that returns 0 has reached the end of the file and sets no errno, so it is
             // reported as a short transfer: the packed run's absolute offset, the bytes wanted
             // and 0 received.
             return std::string("other: ") +
                    StorageCoreError::shortTransfer("pread", r.fileReference,
                                                    r.tileOffset + static_cast<std::uint64_t>(r.packedOffsetInTile),
                                                    r.packedBytes, 0)
                        .what();
         }},
        {"a corrupt tile", true, nullptr,
         [](int fd, void* into, std::size_t length, off_t offset) -> ssize_t {
             const ssize_t got = ::pread(fd, into, length, offset);
             // Flips one bit after a successful read, so the length is right and only the digest
             // can tell. The guard makes sure that byte 9 was really delivered.
             if (got > 9) static_cast<std::uint8_t*>(into)[9] ^= 1;
             return got;
         },
         nullptr},
    };
    for (const ContainerFault& fault : faults) {
        // Captured by reference so that the same pool can be switched from failing to real reads
        // further down. Like the seam's other captures, it has to outlive the fixture.
        bool failing = true;
        const v41experts::PositionalRead seam = [&](int fd, void* into, std::size_t length, off_t offset) -> ssize_t {
            if (failing && fault.read) return fault.read(fd, into, length, offset);
            return ::pread(fd, into, length, offset);
        };
        SourceFixture f({.verifies = fault.verifies, .positionalRead = seam});
        // Starts from a valid request, so that the fault's change is the one thing wrong with it.
        Pool::Request request = f.source->request(0, Projection::up);
        if (fault.change) fault.change(request);
        const int before = openDescriptorCount();
        const std::string refusal = v41Refusal([&] {
            std::uint64_t nanoseconds = 0;
            std::vector<std::byte> into(1 << 20);
            f.pool->copyRuns(request, {into.data(), 0, 0, 0, into.data()}, nanoseconds);
        });
        if (fault.refusal) {
            EXPECT_EQ(refusal, fault.refusal(request)) << fault.name;
        } else {
            EXPECT_NE(refusal.find("fails its recorded SHA-256"), std::string::npos) << fault.name << ": " << refusal;
        }
        EXPECT_EQ(openDescriptorCount(), before) << fault.name;
        // A failed read must leave the byte and tile counters untouched, or the totals would
        // include data that no caller received.
        EXPECT_EQ(f.pool->tileReads(), 0) << fault.name;
        EXPECT_EQ(f.reads->snapshot().expertBytesRead, 0u) << fault.name;
        // The failed read is finished, on demand, with no bytes and no phase times credited.
        const DeepSeekV41ExpertReadTimings::Summary failed = f.timings->summary({}, 1);
        EXPECT_EQ(failed.reads, 1) << fault.name;
        EXPECT_EQ(failed.demandReads, 1) << fault.name;
        EXPECT_EQ(failed.bytes, 0) << fault.name;
        EXPECT_EQ(failed.digestSeconds, 0) << fault.name;
        EXPECT_EQ(failed.preadSeconds, 0) << fault.name;
        EXPECT_EQ(f.timings->inFlight(), 0) << fault.name;
        f.expectQuiet(fault.name);
        // From here the seam reads real bytes. The stack includes expert 0, whose up placement has
        // just failed, so a failure remembered by the pool would show up as a refusal or as wrong
        // scales.
        failing = false;
        const MXFP4Weights stack = f.source->expertStacks({0, 1}, Projection::up);
        EXPECT_EQ(evaluatedBytes(stack.scales()), plannedStack(pairs, "layers01", Projection::up, {0, 1}).second)
            << fault.name;
    }
}

TEST(V41ExpertTilePoolReads, EachContainerIsOpenedOnceAndClosedAtShutdown) {
    for (const Tiling* tiling : {&pairs, &singles}) {
        for (const bool verifies : {true, false}) {
            const std::string mode = std::string(tiling->name) + (verifies ? " digests on" : " digests off");
            // Taken before the fixture exists, so the later differences include whatever
            // descriptors the pool opens.
            const int before = openDescriptorCount();
            std::map<std::string, int> opens;
            std::atomic<int> reads{0};
            // The opener below refers to this one by reference, so it has to stay in scope as long
            // as the fixture.
            const ModelFileAccess::Opener rooted = rootedAccess(tiling->folder()).opener;
            SourceFixture f({.tiling = tiling,
                             .verifies = verifies,
                             .slots = 2,
                             .positionalRead = [&](int fd, void* into, std::size_t length, off_t offset) -> ssize_t {
                                 ++reads;
                                 return ::pread(fd, into, length, offset);
                             },
                             .open =
                                 [&](const std::string& reference) {
                                     ++opens[reference];
                                     return rooted(reference);
                                 }});
            // Two slots: the later stacks evict and read the same tiles again.
            std::int64_t tileReads = 0;
            for (int round = 0; round < 3; ++round) {
                for (const Projection projection : allDeepSeekV41ExpertProjections) {
                    const MXFP4Weights stack = f.source->expertStacks({0, 3, 5}, projection);
                    EXPECT_EQ(evaluatedBytes(stack.packed()),
                              plannedStack(*tiling, "layers01", projection, {0, 3, 5}).first)
                        << mode;
                }
            }
            tileReads = f.pool->tileReads();
            // Three experts by three projections make at most nine distinct entries. More than
            // nine reads therefore proves that entries were evicted and read again, without which
            // the check on opens would show nothing.
            EXPECT_GT(tileReads, 9) << mode;
            EXPECT_EQ(opens.size(), 3u) << mode;
            // Eviction drops tiles but not the container they came from, so a repeated read uses
            // the descriptor that is already open.
            for (const auto& [reference, count] : opens) EXPECT_EQ(count, 1) << mode << ": " << reference;
            EXPECT_EQ(f.pool->openContainerCount(), 3) << mode;
            EXPECT_EQ(openDescriptorCount(), before + 3) << mode;
            // Runs that follow each other in the tile are read with one positional read.
            const Pool::Request request = f.source->request(0, Projection::gate);
            const bool adjacent = request.scaleOffsetInTile == request.packedOffsetInTile + request.packedBytes;
            // A whole tile takes one positional read. Without digests that holds only if the
            // scales begin right where the packed bytes end, for example packed at 0 with 4096
            // bytes and scales at 4096; with a gap the count is not checked.
            if (verifies || adjacent) {
                EXPECT_EQ(reads.load(), tileReads) << mode;
            }
            f.pool->shutdown();
            // The pool holds the containers open until shutdown, which must close all three and
            // bring the process back to its earlier descriptor count.
            EXPECT_EQ(f.pool->openContainerCount(), 0) << mode;
            EXPECT_EQ(openDescriptorCount(), before) << mode;
        }
    }
}

TEST(V41ExpertTilePoolReads, AFailingOpenAndAWrongBufferAreRefused) {
    // Throws instead of returning a descriptor, and the lease has to pass that error on with its
    // message intact.
    SourceFixture f({.open = [](const std::string& reference) -> int {
        throw StorageCoreError::posix("open", reference, EACCES);
    }});
    const Pool::Request request = f.source->request(2, Projection::gate);
    EXPECT_EQ(v41Refusal([&] { f.pool->withEntry(request, [](std::span<const std::byte>) {}); }),
              std::string("other: ") + StorageCoreError::posix("open", request.fileReference, EACCES).what());
    // The entry reserved for this request must be given up again although its read never began.
    f.expectQuiet("after the failed open");
    // One byte short of a tile, the closest size that must still be refused.
    std::vector<std::byte> small(static_cast<std::size_t>(request.tileStride - 1));
    EXPECT_EQ(v41Refusal([&] {
                  // A working opener is passed, so the refusal can only come from the buffer's
                  // size.
                  Pool::readTile(request, true, small.data(), request.tileStride - 1,
                                 rootedAccess(pairs.folder()).opener, nullptr, {});
              }),
              "experts: expert pool: a read of " + std::to_string(request.tileStride) + " bytes was given a " +
                  std::to_string(request.tileStride - 1) + "-byte buffer");
    EXPECT_EQ(
        v41Refusal([&] {
            // The stated length is sufficient, but a null buffer counts as 0 bytes whatever length
            // comes with it.
            Pool::readTile(request, true, nullptr, request.tileStride, rootedAccess(pairs.folder()).opener, nullptr,
                           {});
        }),
        "experts: expert pool: a read of " + std::to_string(request.tileStride) + " bytes was given a 0-byte buffer");
}

TEST(V41ExpertTilePoolReads, WholeTilesAndRunsHoldTheFilesBytes) {
    for (const bool verifies : {true, false}) {
        SourceFixture f({.verifies = verifies});
        const Pool::Request request = f.source->request(6, Projection::down);
        const DeepSeekV41ExpertPlacement placement = f.block->placement(6, Projection::down);
        // The container's bytes are read independently of the pool and serve as the reference for
        // both kinds of entry.
        const std::string file = fileText(pairs.folder() / placement.fileReference);
        const auto range = [&](std::uint64_t offset, std::int64_t length) {
            std::vector<std::byte> bytes(static_cast<std::size_t>(length));
            std::memcpy(bytes.data(), file.data() + offset, bytes.size());
            return bytes;
        };
        std::vector<std::byte> expected;
        // With digests on, the entry is the full tile stride and its key names no half, so experts
        // of one tile share it. With digests off, the key carries the expert's half and the entry
        // holds just that expert's runs.
        if (verifies) {
            expected = range(placement.tileOffset, placement.tileStride);
            EXPECT_FALSE(request.key.half.has_value());
        } else {
            expected = range(placement.tileOffset + static_cast<std::uint64_t>(placement.packedOffsetInTile),
                             placement.packedBytes);
            const auto scales = range(placement.tileOffset + static_cast<std::uint64_t>(placement.scaleOffsetInTile),
                                      placement.scaleBytes);
            // The entry packs the two runs back to back, scales directly after the packed bytes,
            // whatever lies between them in the file.
            expected.insert(expected.end(), scales.begin(), scales.end());
            EXPECT_EQ(request.key.half, placement.half);
        }
        std::vector<std::byte> entry;
        // The bytes are copied out inside the callback, because the span refers to an entry that
        // is leased only for the duration of the call.
        f.pool->withEntry(request, [&](std::span<const std::byte> bytes) { entry.assign(bytes.begin(), bytes.end()); });
        EXPECT_EQ(entry, expected) << (verifies ? "whole tile" : "runs");
        // The accounting follows what was actually read: a full stride with digests on, packed
        // plus scale bytes with them off.
        EXPECT_EQ(f.reads->snapshot().expertBytesRead, expected.size());
        const DeepSeekV41ExpertReadTimings::Summary summary = f.timings->summary({}, 1);
        EXPECT_EQ(summary.bytes, static_cast<double>(expected.size()));
        // Digest time must be positive with verification on and exactly zero with it off.
        EXPECT_EQ(summary.digestSeconds > 0, verifies);
    }
}

}  // namespace
}  // namespace corvane
