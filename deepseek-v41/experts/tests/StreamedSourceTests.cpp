// The reads of routed experts: the read plan of a set of experts over either tiling, the streamed
// source over the read pipeline under planted completion orders, late, failed and cancelled reads
// (tiles lent as they land, their bytes the generator's, every buffer back afterwards),
// resident projections beside streamed ones, and the resident stacks with their sizing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "deepseek-v41/experts/DeepSeekV41ExpertReadPlan.hpp"
#include "deepseek-v41/experts/DeepSeekV41ResidentExperts.hpp"
#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"
#include "deepseek-v41/experts/DeepSeekV41TileLocator.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "storage/testing/ReadThreads.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane {
namespace {

using namespace v41experttesting;
using Projection = DeepSeekV41ExpertProjection;
using Plan = DeepSeekV41ExpertReadPlan;
using ::corvane::testing::readPipelineThreadCount;
using ::corvane::testing::ReadScript;
using ::corvane::testing::ScriptedReadDevice;
namespace Resident = DeepSeekV41ResidentExperts;

// A block of a tiling read through a pipeline of its own over a scripted device.
struct ScriptedBlock {
    std::shared_ptr<DeepSeekV41BlockArtifact> block;
    std::shared_ptr<ReadPipeline> pipeline;

    ScriptedBlock(const Tiling& tiling, ReadScript script, std::int64_t depth = 4) {
        block = openTilingBlock(tiling, "layers00");
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 16 << 20;
        configuration.readAheadBytes = 4 << 20;
        configuration.queueDepth = depth;
        configuration.waitTimeoutSeconds = 20.0;
        pipeline =
            std::make_shared<ReadPipeline>(configuration, std::make_unique<ScriptedReadDevice>(std::move(script)));
        block->setReads(std::make_shared<DeepSeekV41UnitReads>(pipeline, rootedAccess(tiling.folder())));
    }
};

std::vector<DeepSeekV41ExpertPlacement> placementsOf(const DeepSeekV41BlockArtifact& block, std::int64_t expert) {
    std::vector<DeepSeekV41ExpertPlacement> placements;
    for (const Projection projection : allDeepSeekV41ExpertProjections) {
        placements.push_back(block.placement(expert, projection));
    }
    return placements;
}

std::map<Projection, std::uint64_t> containerBytes(const DeepSeekV41BlockArtifact& block) {
    std::map<Projection, std::uint64_t> bytes;
    for (const auto& [projection, record] : block.experts()) bytes[projection] = record.bytes;
    return bytes;
}

// The experts of `tiling` with the given tile halves.
std::int64_t expertAt(const DeepSeekV41BlockArtifact& block, std::int64_t half) {
    for (const auto& [expert, slot] : block.expertSlots()) {
        if (block.tileAndHalf(expert).second == half) return expert;
    }
    return -1;
}

// Reads per expert and where its runs lie: a pair's first member is two reads, its second one
// read (the other member's scales read along), both together one read of the tile; one expert a
// tile, one read; whole tiles one read of the tile each.
TEST(V41ExpertReadPlan, RunsOfOneTileAreJoinedWhereTheyTouchAndReadNothingElse) {
    const auto pairsBlock = openTilingBlock(pairs, "layers00");
    const auto singlesBlock = openTilingBlock(singles, "layers00");
    const DeepSeekV41BlockArtifact& p = *pairsBlock;
    const std::int64_t first = expertAt(p, 0);
    const std::int64_t second = expertAt(p, 1);
    std::int64_t partner = -1;  // the other member of `first`'s tile
    for (const auto& [expert, slot] : p.expertSlots()) {
        if (expert != first && p.tileAndHalf(expert).first == p.tileAndHalf(first).first) partner = expert;
    }
    ASSERT_GE(partner, 0);
    const DeepSeekV41ExpertPlacement g = p.placement(first, Projection::gate);
    struct Case {
        const char* name;
        std::shared_ptr<DeepSeekV41BlockArtifact> block;
        std::vector<std::int64_t> experts;
        bool wholeTiles;
        std::size_t reads;
        std::uint64_t readBytes;
    };
    const std::uint64_t stride = static_cast<std::uint64_t>(g.tileStride);
    const auto P = static_cast<std::uint64_t>(g.packedBytes);
    const auto S = static_cast<std::uint64_t>(g.scaleBytes);
    const std::vector<Case> cases{
        {"first member alone", pairsBlock, {first}, false, 6, 3 * (P + S)},
        {"second member alone: its runs are parted by the first's scales, so two reads",
         pairsBlock,
         {second},
         false,
         6,
         3 * (P + S)},
        {"both members of a tile", pairsBlock, {first, partner}, false, 3, 3 * stride},
        {"whole tiles", pairsBlock, {first}, true, 3, 3 * stride},
        {"one expert a tile",
         singlesBlock,
         {0},
         false,
         3,
         3 * static_cast<std::uint64_t>(singlesBlock->placement(0, Projection::gate).tileStride)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<DeepSeekV41ExpertPlacement>> placements;
        for (const std::int64_t e : c.experts) placements.push_back(placementsOf(*c.block, e));
        const Plan plan = Plan::of(placements, containerBytes(*c.block), c.wholeTiles);
        EXPECT_EQ(plan.reads.size(), c.reads);
        EXPECT_EQ(plan.readBytes(), c.readBytes);
        EXPECT_EQ(plan.matrices.size(), 3 * c.experts.size());
        for (const Plan::Read& read : plan.reads) EXPECT_EQ(read.verifiedTile.has_value(), c.wholeTiles);
        // Every run lies where its placement says, inside its read.
        for (const Plan::Matrix& m : plan.matrices) {
            const DeepSeekV41ExpertPlacement placed = c.block->placement(c.experts[m.expertIndex], m.projection);
            const Plan::Read& packed = plan.reads[m.packed.read];
            const Plan::Read& scales = plan.reads[m.scales.read];
            EXPECT_EQ(packed.range.offset + m.packed.offset, placed.tileOffset + placed.packedOffsetInTile);
            EXPECT_EQ(scales.range.offset + m.scales.offset, placed.tileOffset + placed.scaleOffsetInTile);
            EXPECT_LE(m.packed.offset + placed.packedBytes, packed.range.length);
            EXPECT_LE(m.scales.offset + placed.scaleBytes, scales.range.length);
        }
    }
    // Reads come in the order the experts were asked, every gate and up read before any down read.
    const Plan plan = Plan::of({placementsOf(p, first)}, containerBytes(p), true);
    EXPECT_EQ(plan.reads[0].projection, Projection::gate);
    EXPECT_EQ(plan.reads[1].projection, Projection::up);
    EXPECT_EQ(plan.reads[2].projection, Projection::down);
    std::int64_t other = -1;  // an expert of another tile
    for (const auto& [expert, slot] : p.expertSlots()) {
        if (p.tileAndHalf(expert).first != p.tileAndHalf(first).first) other = expert;
    }
    ASSERT_GE(other, 0);
    const Plan two = Plan::of({placementsOf(p, other), placementsOf(p, first)}, containerBytes(p), true);
    std::vector<std::pair<Projection, std::uint64_t>> order;
    for (const Plan::Read& read : two.reads) order.emplace_back(read.projection, read.range.offset);
    const auto at = [&](std::int64_t expert, Projection projection) {
        const DeepSeekV41ExpertPlacement placed = p.placement(expert, projection);
        return std::pair{projection, placed.tileOffset};
    };
    EXPECT_EQ(order, (std::vector<std::pair<Projection, std::uint64_t>>{
                         at(other, Projection::gate), at(other, Projection::up), at(first, Projection::gate),
                         at(first, Projection::up), at(other, Projection::down), at(first, Projection::down)}));
}

TEST(V41ExpertReadPlan, RunsOutsideTheirTileAreRefused) {
    const auto block = openTilingBlock(pairs, "layers00");
    DeepSeekV41ExpertPlacement bad = block->placement(0, Projection::gate);
    bad.scaleOffsetInTile = bad.tileStride - bad.scaleBytes + 1;
    EXPECT_EQ(v41Refusal([&] { (void)Plan::of({{bad}}, containerBytes(*block), false); }),
              "experts: expert 0's " + std::string(rawValue(Projection::gate)) + " runs do not lie inside its " +
                  std::to_string(bad.tileStride) + "-byte tile of " + bad.fileReference);
}

// The generator's bytes of one expert's matrix beside the lent tile's.
void expectPlanned(const Tiling& tiling, std::int64_t expert, Projection projection, const LandedTile& tile) {
    const auto [packed, scales] = plannedStack(tiling, "layers00", projection, {expert});
    const auto* codes = reinterpret_cast<const std::uint8_t*>(tile.codes);
    EXPECT_EQ(std::vector<std::uint8_t>(codes, codes + packed.size()), packed) << "expert " << expert;
    EXPECT_EQ(std::vector<std::uint8_t>(tile.scales, tile.scales + scales.size()), scales) << "expert " << expert;
    EXPECT_EQ(tile.biases, nullptr);
}

constexpr ExpertProjection useOrder[] = {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2};

Projection v41Of(ExpertProjection projection) {
    return projection == ExpertProjection::w1   ? Projection::gate
           : projection == ExpertProjection::w3 ? Projection::up
                                                : Projection::down;
}

// Every projection of `experts` handed over at once and lent in the order of use, each tile to
// `tile` (its projection, its expert's position).
void lendAll(DeepSeekV41RoutedExpertSource& source, const std::vector<std::int64_t>& experts,
             const std::function<void(Projection, const LandedTile&)>& tile) {
    source.prefetchTiles(source.layer(), {useOrder, useOrder + 3}, experts);
    for (const ExpertProjection projection : useOrder) {
        source.forEachLandedGroup(source.layer(), projection, experts, [&](std::span<const LandedTile> group) {
            for (const LandedTile& landed : group) tile(v41Of(projection), landed);
        });
    }
}

struct OrderCase {
    std::string name;
    ReadScript::Order order;
    std::set<std::uint64_t> late;
    bool verifies;
};

// The landing orders the sources are tried in (the interleaved one over whole, verified tiles).
const std::vector<OrderCase>& landingCases() {
    static const std::vector<OrderCase> cases{
        {"as started", ReadScript::Order::asStarted, {}, false},
        {"reversed", ReadScript::Order::reversed, {}, false},
        {"interleaved", ReadScript::Order::interleaved, {}, true},
        {"the first read very late", ReadScript::Order::asStarted, {0}, false},
    };
    return cases;
}

// A streamed source over a tiling's block whose reads land in the case's order, `window` reads
// gathered before a reordering.
struct ScriptedSource {
    ScriptedBlock rig;
    DeepSeekV41StreamedExpertSource source;

    ScriptedSource(const Tiling& tiling, const OrderCase& c, std::size_t window)
        : rig(tiling, scriptOf(c, window)), source(rig.block, optionsOf(c)) {}

    static ReadScript scriptOf(const OrderCase& c, std::size_t window) {
        ReadScript script;
        script.order = c.order;
        script.late = c.late;
        script.window = window;
        return script;
    }
    static DeepSeekV41StreamedExpertSource::Options optionsOf(const OrderCase& c) {
        DeepSeekV41StreamedExpertSource::Options options;
        options.verifiesTileDigests = c.verifies;
        return options;
    }
};

// Each expert's gate, up and down tile is lent once with the generator's bytes in every landing
// order, where its reads landed. Once the source is done with them, nothing is held.
TEST(V41StreamedExpertSource, EveryTileIsLentOnceWithItsBytesInEveryLandingOrder) {
    for (const Tiling* tiling : {&pairs, &singles}) {
        for (const OrderCase& c : landingCases()) {
            SCOPED_TRACE(std::string(tiling->name) + " " + c.name);
            // One read at a time where they land as started: the landing order is the start order.
            ScriptedSource scripted(*tiling, c, c.name == "as started" ? 1 : 4);
            ScriptedBlock& rig = scripted.rig;
            const std::vector<std::int64_t> experts{5, 0, 3, 2};
            std::set<std::pair<std::size_t, Projection>> seen;
            lendAll(scripted.source, experts, [&](Projection projection, const LandedTile& tile) {
                EXPECT_TRUE(seen.insert({tile.expert, projection}).second);
                expectPlanned(*tiling, experts.at(tile.expert), projection, tile);
            });
            EXPECT_EQ(seen.size(), 3 * experts.size());
            EXPECT_EQ(rig.pipeline->counters().heldBytes, 0) << "every buffer is back once the tiles were used";
            EXPECT_EQ(rig.pipeline->counters().kind(ReadKind::expert).requests,
                      scripted.source.plan(experts).reads.size());
            EXPECT_GT(rig.pipeline->counters().kind(ReadKind::expert).landed, 0u);
        }
    }
}

// A set's reads go to the device in the order of use, every down read after the gate and up reads:
// where the last read to start fails, every gate and up tile is lent and the down lending fails.
TEST(V41StreamedExpertSource, DownReadsStartLast) {
    const std::vector<std::int64_t> experts{5, 0, 3, 2};
    for (const Tiling* tiling : {&pairs, &singles}) {
        SCOPED_TRACE(tiling->name);
        const std::size_t reads =
            DeepSeekV41TileLocator(openTilingBlock(*tiling, "layers00"), 0, {}).plan(experts).reads.size();
        ReadScript script;
        script.failures = {{reads - 1, EIO}};
        ScriptedBlock rig(*tiling, script, 1);
        {
            DeepSeekV41StreamedExpertSource source(rig.block, {});
            std::map<Projection, std::size_t> lent;
            try {
                lendAll(source, experts, [&](Projection projection, const LandedTile&) { ++lent[projection]; });
                ADD_FAILURE() << "the failed read did not fail the lending";
            } catch (const ReadPipelineError& error) {
                EXPECT_NE(std::string(error.what()).find(std::strerror(EIO)), std::string::npos) << error.what();
            }
            EXPECT_EQ(lent[Projection::gate], experts.size());
            EXPECT_EQ(lent[Projection::up], experts.size());
            EXPECT_LT(lent[Projection::down], experts.size());
        }
        rig.pipeline->shutdown();
    }
}

// A failed read fails the lending with the read's errno; a cancellation part-way fails it with the
// reason. Afterwards no read is at the device, the reader threads are gone and every buffer is back.
TEST(V41StreamedExpertSource, FailedAndCancelledReadsEndTheLendingAndLeaveNothingBehind) {
    const int threadsBefore = readPipelineThreadCount();
    const auto noTile = [](Projection, const LandedTile&) {};
    {
        ReadScript script;
        script.failures = {{2, EIO}};
        ScriptedBlock rig(pairs, script);
        {
            DeepSeekV41StreamedExpertSource source(rig.block, {});
            try {
                lendAll(source, {1, 4, 6}, noTile);
                ADD_FAILURE() << "the failed read did not fail the lending";
            } catch (const ReadPipelineError& error) {
                EXPECT_NE(std::string(error.what()).find(std::strerror(EIO)), std::string::npos) << error.what();
            }
        }
        rig.pipeline->shutdown();
        EXPECT_EQ(rig.pipeline->counters().heldBytes, 0);
    }
    {
        std::shared_ptr<ReadPipeline> pipeline;
        ReadScript script;
        script.late = {1};
        script.lateBy = std::chrono::milliseconds(200);
        ScriptedBlock rig(pairs, script, 2);
        pipeline = rig.pipeline;
        DeepSeekV41StreamedExpertSource source(rig.block, {});
        std::thread canceller([&pipeline] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pipeline->shutdown("the run was stopped");
        });
        try {
            lendAll(source, {1, 4, 6}, noTile);
            ADD_FAILURE() << "the cancellation did not end the lending";
        } catch (const ReadPipelineError& error) {
            EXPECT_NE(std::string(error.what()).find("the run was stopped"), std::string::npos) << error.what();
        }
        canceller.join();
        EXPECT_EQ(pipeline->counters().peakInFlight > 0, true);
    }
    EXPECT_EQ(readPipelineThreadCount(), threadsBefore);
}

// Resident projections come from the block's stacks (no read of theirs); the others stream. An
// expert the block cannot place is refused before anything is read.
TEST(V41StreamedExpertSource, ResidentProjectionsAreServedWithoutReads) {
    ScriptedBlock rig(pairs, {});
    std::uint64_t reserved = 0;
    std::int64_t reads = 0;
    DeepSeekV41StreamedExpertSource::Options options;
    options.resident.emplace(Projection::gate,
                             Resident::readStack(*rig.block, Projection::gate, false, 2, 0, reserved, reads));
    EXPECT_GT(reads, 0);
    const auto before = rig.pipeline->counters().kind(ReadKind::expert).requests;
    DeepSeekV41StreamedExpertSource source(rig.block, options);
    for (const Plan::Read& read : source.plan({3, 6}).reads) EXPECT_NE(read.projection, Projection::gate);
    const std::vector<std::int64_t> experts{3, 6};
    std::set<std::pair<std::size_t, Projection>> handed;
    lendAll(source, experts, [&](Projection projection, const LandedTile& tile) {
        expectPlanned(pairs, experts.at(tile.expert), projection, tile);
        EXPECT_TRUE(handed.insert({tile.expert, projection}).second);
    });
    EXPECT_EQ(handed.size(), 3 * experts.size());
    EXPECT_EQ(rig.pipeline->counters().kind(ReadKind::expert).requests - before, source.plan({3, 6}).reads.size());
    EXPECT_EQ(v41Refusal([&] { source.prefetchTiles(0, {}, {99}); }),
              "experts: expert 99 is outside 0..<" + std::to_string(rig.block->expertCount()) + " in layers00");
    EXPECT_EQ(rig.pipeline->counters().kind(ReadKind::expert).requests - before, source.plan({3, 6}).reads.size());
}

// With whole tiles checked, a tile whose bytes changed on disk fails the lending as its read lands,
// before its products; an unchecked read of the same runs lends the changed bytes. Nothing is held
// afterwards either way.
TEST(V41StreamedExpertSource, AChangedTileFailsItsDigestAsItLands) {
    TemporaryFolder copy("corvane-v41-damaged-");
    std::filesystem::copy(pairs.folder(), copy.path(), std::filesystem::copy_options::recursive);
    const std::filesystem::path root = copy.path();
    const auto block =
        DeepSeekV41BlockArtifact::openManifestData(manifestText(root, "layers00"), "layers00", rootedAccess(root),
                                                   pairs.plan().sourceRepository, pairs.plan().sourceRevision);
    const DeepSeekV41ExpertPlacement placed = block->placement(4, Projection::up);
    {
        std::fstream file(root / placed.fileReference, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(placed.tileOffset) + placed.packedOffsetInTile);
        const char flipped = static_cast<char>(0x5a);
        file.write(&flipped, 1);
    }
    for (const bool verifies : {true, false}) {
        SCOPED_TRACE(verifies ? "whole tiles" : "runs");
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 16 << 20;
        configuration.waitTimeoutSeconds = 20.0;
        const auto pipeline =
            std::make_shared<ReadPipeline>(configuration, std::make_unique<ScriptedReadDevice>(ReadScript{}));
        block->setReads(std::make_shared<DeepSeekV41UnitReads>(pipeline, rootedAccess(root)));
        std::set<std::int64_t> upExperts;
        {
            DeepSeekV41StreamedExpertSource::Options options;
            options.verifiesTileDigests = verifies;
            DeepSeekV41StreamedExpertSource source(block, options);
            const std::vector<std::int64_t> experts{1, 4};
            const auto lend = [&] {
                lendAll(source, experts, [&](Projection projection, const LandedTile& tile) {
                    if (projection == Projection::up) upExperts.insert(experts.at(tile.expert));
                });
            };
            if (verifies) {
                EXPECT_THROW(lend(), TileContainerError);
                EXPECT_FALSE(upExperts.contains(4));
            } else {
                lend();
                EXPECT_EQ(upExperts, (std::set<std::int64_t>{1, 4}));
            }
        }
        // Reads still at the device give their room back once it is done with them.
        pipeline->shutdown();
        EXPECT_EQ(pipeline->counters().heldBytes, 0);
    }
}

// A resident stack holds every expert of the projection, in expert order, whole tiles checked.
TEST(V41ResidentExperts, ReadStackHoldsEveryExpertOfTheProjection) {
    for (const bool verifies : {false, true}) {
        SCOPED_TRACE(verifies ? "whole tiles" : "runs");
        ScriptedBlock rig(pairs, {});
        std::uint64_t reserved = 0;
        std::int64_t reads = 0;
        const MXFP4Weights stack = Resident::readStack(*rig.block, Projection::down, verifies, 3, 0, reserved, reads);
        const std::int64_t count = rig.block->expertCount();
        ASSERT_EQ(stack.experts(), count);
        std::vector<std::int64_t> all(static_cast<std::size_t>(count));
        for (std::int64_t e = 0; e < count; ++e) all[static_cast<std::size_t>(e)] = e;
        const auto [packed, scales] = plannedStack(pairs, "layers00", Projection::down, all);
        const std::vector<std::uint8_t> stackPacked = evaluatedBytes(stack.packed());
        EXPECT_EQ(
            std::vector<std::uint8_t>(stackPacked.begin(), stackPacked.begin() + static_cast<long>(packed.size())),
            packed);
        const DeepSeekV41ExpertPlacement placed = rig.block->placement(0, Projection::down);
        EXPECT_EQ(reserved, *Resident::reservedBytes(count, 2, verifies, placed.packedBytes, placed.scaleBytes));
        EXPECT_EQ(evaluatedBytes(stack.expert(3).scales()),
                  plannedStack(pairs, "layers00", Projection::down, {3}).second);
    }
}

// A resident stack is read a group of expertsPerRead experts at a time: a group's reads (never more
// than its experts) are let go before the next group is submitted, whatever the group size.
TEST(V41ResidentExperts, ReadStackKeepsOneGroupInThePipeline) {
    for (const std::int64_t perRead : {1, 3, 64}) {
        SCOPED_TRACE("experts per read " + std::to_string(perRead));
        ScriptedBlock rig(pairs, {});
        std::uint64_t reserved = 0;
        std::int64_t reads = 0;
        const MXFP4Weights stack = Resident::readStack(*rig.block, Projection::up, true, perRead, 0, reserved, reads);
        const std::int64_t count = rig.block->expertCount();
        std::vector<std::int64_t> all(static_cast<std::size_t>(count));
        for (std::int64_t e = 0; e < count; ++e) all[static_cast<std::size_t>(e)] = e;
        const auto [packed, scales] = plannedStack(pairs, "layers00", Projection::up, all);
        const std::vector<std::uint8_t> stackPacked = evaluatedBytes(stack.packed());
        EXPECT_EQ(
            std::vector<std::uint8_t>(stackPacked.begin(), stackPacked.begin() + static_cast<long>(packed.size())),
            packed);
        const ReadPipelineCounters counters = rig.pipeline->counters();
        EXPECT_EQ(static_cast<std::int64_t>(counters.kind(ReadKind::expert).requests), reads);
        EXPECT_GT(reads, 0);
        EXPECT_LE(counters.peakInFlight, std::min(perRead, count)) << "more than one group in the pipeline";
        EXPECT_EQ(counters.heldBytes, 0);
    }
}

TEST(V41ResidentExperts, SlotCounts) {
    struct Case {
        const char* name;
        std::int64_t experts, expertsPerTile;
        bool verifies;
        std::int64_t slots;
    };
    for (const Case& c : {Case{"verified pairs round up", 5, 2, true, 3}, Case{"runs take a slot each", 5, 2, false, 5},
                          Case{"experts per tile below 1 count as 1", 5, 0, true, 5}, Case{"no experts", 0, 2, true, 0},
                          Case{"the largest count does not overflow", INT64_MAX, 2, true, INT64_MAX / 2 + 1}}) {
        EXPECT_EQ(Resident::slotCount(c.experts, c.expertsPerTile, c.verifies), c.slots) << c.name;
    }
}

TEST(V41ResidentExperts, ReservedBytes) {
    constexpr std::int64_t page = 16384;
    EXPECT_EQ(Resident::reservedBytes(5, 2, true, 6000, 375, page), 51402u) << "49,152 packed and 2,250 scale";
    EXPECT_EQ(Resident::packedReservedBytes(5, 2, true, 6000, page), 49152u);
    EXPECT_EQ(Resident::reservedBytes(3, 1, false, 6000, 375, page), 33893u);
    EXPECT_EQ(Resident::reservedBytes(0, 2, true, 6000, 375, page), 0u);
    EXPECT_EQ(Resident::reservedBytes(5, 2, true, -1, 375, page), std::nullopt);
    EXPECT_EQ(Resident::reservedBytes(5, 2, true, 6000, 375, 0), std::nullopt);
    EXPECT_EQ(Resident::reservedBytes(INT64_MAX, 1, false, 2, 0, page), std::nullopt);
}

}  // namespace
}  // namespace corvane
