// Pins of the model artifact (resident expert stacks, the resident head read window by window, the
// Engram tables of pinned Engram blocks) and
// its accounting views: tile stride, expert read counts per phase, the read pipeline's line and the
// memory-dial census worked out by hand from the generated artifact's geometry.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using Artifact = DeepSeekV41ModelArtifact;
using Projection = DeepSeekV41ExpertProjection;

// Opens the generated artifact anew for each scenario, applies a pin plan or runs a pass, and
// compares the artifact's counters and reports with figures worked out from its block placements
// and the configuration. The configuration is loaded once and shared, while openWith builds fresh
// accounting for every artifact, so counts never carry over from one to the next. Pinned bytes are
// checked against pageAllocation, and streamed bytes against counter differences. Order matters in
// the tests: a plan is applied before the pass it should affect, and Engram rows are brought in
// before a provider is asked for them.
const DeepSeekV41Config& viewsConfig() {
    static const DeepSeekV41Config value = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return value;
}

// The adjustment runs after the defaults are filled in and just before opening, so a test can
// override any of them. An empty function is allowed and leaves the defaults as they are.
std::shared_ptr<Artifact> openWith(std::function<void(Artifact::OpenOptions&)> adjust = {}) {
    Artifact::OpenOptions options;
    options.config = viewsConfig();
    options.indexData = fileText(goodArtifact() / "index.json");
    options.fileAccess = rootedAccess(goodArtifact());
    options.headWindowRows = 16;
    options.readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    options.phaseAccounting =
        std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    options.unitManifest = [](const std::string& unit) { return manifestText(goodArtifact(), unit); };
    if (adjust) adjust(options);
    return Artifact::open(std::move(options));
}

// Gives the bytes an allocation is expected to take: a size up to one page stays as it is, and a
// larger one grows to whole pages. With pages of 4096 bytes, 100 stays 100 and 5000 becomes 8192.
std::uint64_t pageAllocation(std::int64_t bytes) {
    const std::int64_t page = systemPageSize();
    return static_cast<std::uint64_t>(bytes <= page ? bytes : *roundUp(bytes, page));
}

// The experts a block reads, over its source's plan, by projection.
std::set<Projection> streamedProjections(const DeepSeekV41RoutedExpertSource& source) {
    // The cast is to a reference, so a source of another type throws std::bad_cast and fails the
    // test instead of yielding an empty set.
    const auto& streamed = dynamic_cast<const DeepSeekV41StreamedExpertSource&>(source);
    std::set<Projection> projections;
    // Experts 0 and 5 stand for a token's choice. Collecting into a set keeps one entry per
    // projection however many reads the plan lists for it.
    for (const auto& read : streamed.plan({0, 5}).reads) projections.insert(read.projection);
    return projections;
}

// Block 1 holds two of its three projections and block 2 is named with an empty set. That
// separates a partial pin from a plan entry that asks for nothing.
TEST(V41ArtifactPins, ResidentExpertsAreStacksOfEveryExpertAndTheRestStream) {
    const auto artifact = openWith();
    // The phase is set before the plan, so the reads that fill the stacks are made while decode is
    // the counting phase.
    artifact->setCountingPhase(DeepSeekV41ExpertCountingPhase::decode);
    artifact->applyPinPlan({}, false, {{1, {Projection::gate, Projection::up}}, {2, {}}});
    const DeepSeekV41BlockArtifact& unit = *artifact->blocks()[1];
    std::uint64_t expected = 0;
    for (const Projection projection : {Projection::gate, Projection::up}) {
        const auto placement = unit.placement(0, projection);
        // Packed bytes and scales are rounded apart because they are separate allocations. With
        // pages of 4096 bytes, stacks of 5000 and 100 bytes take 8192 + 100 = 8292; rounding their
        // sum would give 8192.
        expected += pageAllocation(unit.expertCount() * placement.packedBytes) +
                    pageAllocation(unit.expertCount() * placement.scaleBytes);
    }
    EXPECT_EQ(artifact->residentExpertBytes(), expected);
    EXPECT_EQ(artifact->residentExpertReservedBytes(), static_cast<std::int64_t>(expected));
    EXPECT_EQ(artifact->residentExpertProjectionCount(), 2) << "an empty set is skipped";
    EXPECT_GT(artifact->residentExpertTileCounts().first, 0) << "the stacks were read through the pipeline";
    // No pass has run yet, so the reads that filled the stacks must be the whole total.
    EXPECT_EQ(artifact->expertTileReads(), artifact->residentExpertTileCounts().first);
    EXPECT_EQ(artifact->readCounters()->heldBytes, 0) << "the stacks hold copies, nothing of the arena";
    // The set is built inside the body and returned by value, so nothing refers to the block's
    // weights after the body ends.
    const auto projections = [&](std::int64_t block) {
        return artifact->withBlockWeights(
            block, [](const DeepSeekV41BlockWeights& weights) { return streamedProjections(*weights.experts); });
    };
    // Block 1 must still stream the one projection the plan left out, and block 2 all three, as
    // its empty set pinned none.
    EXPECT_EQ(projections(1), (std::set<Projection>{Projection::down}));
    EXPECT_EQ(projections(2), (std::set<Projection>{Projection::gate, Projection::down, Projection::up}));
    artifact->release();
    EXPECT_EQ(artifact->residentExpertBytes(), 0u);
    EXPECT_EQ(artifact->residentExpertProjectionCount(), 0);
}

// Pinning the head alone leaves its windows as the dense requests to count, so the request count
// shows how the read was split.
TEST(V41ArtifactPins, TheResidentHeadIsReadInWindowsOfTheHeadWindowRows) {
    const std::int64_t vocabulary = viewsConfig().vocabularySize;
    // The sizes cover a window smaller than the vocabulary, one that fits it exactly and one that
    // is larger than the whole head.
    for (const std::int64_t window : {std::int64_t{7}, vocabulary, vocabulary + 5}) {
        SCOPED_TRACE(window);
        const auto artifact = openWith([window](Artifact::OpenOptions& o) { o.headWindowRows = window; });
        artifact->applyPinPlan({}, true, {});
        // A ceiling division with the window first clamped to the vocabulary. For a vocabulary of
        // 64 rows, a window of 7 gives (64 + 6) / 7 = 10 reads, and a window of 69 is clamped to
        // 64 and gives (64 + 63) / 64 = 1.
        const std::int64_t windows = (vocabulary + std::min(window, vocabulary) - 1) / std::min(window, vocabulary);
        EXPECT_EQ(static_cast<std::int64_t>(artifact->readCounters()->kind(ReadKind::dense).requests), windows)
            << "one read per window";
        EXPECT_EQ(artifact->readCounters()->heldBytes, 0) << "the head was copied out of its reads";
        EXPECT_TRUE(artifact->pinsHead());
    }
}

// Every row of an Engram table, for each Engram block of the configuration in its order: the
// request a pass presents to the artifact.
std::vector<std::vector<std::vector<std::int64_t>>> everyEngramRow(const Artifact& artifact) {
    std::vector<std::vector<std::vector<std::int64_t>>> requests;
    for (const std::int64_t block : viewsConfig().engramLayerIDs) {
        std::vector<std::int64_t> rows;
        const auto& engram = artifact.blocks()[static_cast<std::size_t>(block)]->engram();
        // The test on engram comes first because a block may have no table to dereference. Such a
        // block yields an empty row list.
        for (std::uint64_t row = 0; engram && row < engram->tableRows; ++row)
            rows.push_back(static_cast<std::int64_t>(row));
        // One entry is pushed for every configured block, even with no rows, so that positions
        // here match those in engramLayerIDs.
        requests.push_back({rows});
    }
    return requests;
}

// Each case pins the same two blocks, one with an Engram table and one without, and varies only
// which tables the plan lets stay in memory. Streamed rows from a separate artifact serve as the
// reference bytes.
TEST(V41ArtifactPins, APinnedEngramBlockServesItsTableFromMemoryAfterOneRead) {
    // This has to stop the test when the list is empty, since front() below needs at least one
    // element.
    ASSERT_FALSE(viewsConfig().engramLayerIDs.empty());
    const std::int64_t engramBlock = viewsConfig().engramLayerIDs.front();
    std::int64_t plainBlock = 0;
    while (viewsConfig().isEngramBlock(plainBlock)) ++plainBlock;

    // The rows as a streamed table reads them.
    const auto streamed = openWith();
    // The pages must be brought in first: a provider serves only rows that an earlier engramRows
    // call prepared, or rows of a held table.
    streamed->engramRows(everyEngramRow(*streamed));
    // The ordinal is a position in engramLayerIDs, not a block number, so it goes through that
    // list to find the block whose table gives the row count.
    const auto ordinalRows = [](Artifact& artifact, std::int64_t ordinal) {
        Artifact::EngramRows provider(artifact.weak_from_this(), ordinal);
        const auto& engram =
            artifact
                .blocks()[static_cast<std::size_t>(viewsConfig().engramLayerIDs[static_cast<std::size_t>(ordinal)])]
                ->engram();
        std::vector<std::int64_t> rows;
        for (std::uint64_t row = 0; row < engram->tableRows; ++row) rows.push_back(static_cast<std::int64_t>(row));
        auto [values, scales] = provider.rows(rows);
        const auto bytes = [](tensor::array& array) {
            // Arrays are lazy, so their data exists only after eval. The bytes are then copied
            // into a vector that outlives the array.
            array.eval();
            const auto* first = array.data<std::uint8_t>();
            return std::vector<std::uint8_t>(first, first + array.nbytes());
        };
        return std::pair{bytes(values), bytes(scales)};
    };
    const auto streamedRows = ordinalRows(*streamed, 0);

    // For tables, no value leaves the choice to the pinned blocks, while an empty set is an
    // explicit choice of no table at all.
    struct Case {
        const char* name;
        std::optional<std::set<std::int64_t>> tables;
        bool holdsTable;
    };
    const std::vector<Case> cases{
        {"a pinned Engram block holds its table", std::nullopt, true},
        {"a table left out by name streams", std::set<std::int64_t>{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto artifact = openWith();
        artifact->applyPinPlan({engramBlock, plainBlock}, false, {}, c.tables);
        const DeepSeekV41BlockArtifact& unit = *artifact->blocks()[static_cast<std::size_t>(engramBlock)];
        // The dense cost covers both pinned blocks and is the same in both cases, so any
        // difference in the tier comes from the table.
        const std::uint64_t dense = unit.pinnedResidentBytes() +
                                    artifact->blocks()[static_cast<std::size_t>(plainBlock)]->pinnedResidentBytes();
        ASSERT_GT(unit.engramTableBytes(), 0u);
        EXPECT_EQ(artifact->pinnedTierBytes(), dense + (c.holdsTable ? unit.engramTableBytes() : 0u))
            << "the table is priced as the census prices it";
        EXPECT_EQ(artifact->heldEngramTables(),
                  c.holdsTable ? std::set<std::int64_t>{engramBlock} : std::set<std::int64_t>{});
        // Taken straight after the plan, before any lookup. It is both the cost of loading the
        // table and the baseline for the difference below.
        const std::uint64_t pinnedReads = artifact->readCounters()->kind(ReadKind::other).bytesLanded;
        EXPECT_EQ(pinnedReads, c.holdsTable ? unit.engramTableBytes() : 0u) << "every page read once";
        EXPECT_EQ(artifact->readCounters()->heldBytes, 0) << "the table is a copy, nothing of the arena";

        artifact->engramRows(everyEngramRow(*artifact));
        // Only bytes landed since the plan was applied count here, so the table's own loading
        // doesn't pass for a lookup.
        const std::uint64_t lookups = artifact->readCounters()->kind(ReadKind::other).bytesLanded - pinnedReads;
        // Every row of every table is requested, so each streamed table is read in full. The
        // pinned block's table joins that sum only when the plan didn't hold it.
        std::uint64_t otherTables = 0;
        for (const std::int64_t block : viewsConfig().engramLayerIDs) {
            if (block != engramBlock)
                otherTables += artifact->blocks()[static_cast<std::size_t>(block)]->engramTableBytes();
        }
        EXPECT_EQ(lookups, otherTables + (c.holdsTable ? 0u : unit.engramTableBytes()))
            << "a held table's rows are not read again";
        // Ordinal 0 is the pinned Engram block, as engramBlock is the front of the list.
        EXPECT_EQ(ordinalRows(*artifact, 0), streamedRows) << "held rows are the bytes the pages hold";
        artifact->release();
        EXPECT_TRUE(artifact->heldEngramTables().empty());
    }

    const auto artifact = openWith();
    try {
        // Naming a table for a block without one must be refused, not ignored. An exception of
        // another type isn't caught here and fails the test as well.
        artifact->applyPinPlan({}, false, {}, std::set<std::int64_t>{plainBlock});
        ADD_FAILURE() << "a table the block has not was held";
    } catch (const DeepSeekV41Error& error) {
        EXPECT_EQ(error.message(),
                  "the pin plan holds the Engram table of block " + std::to_string(plainBlock) + ", which has none");
    }
}

// Works out the widest stride per expert over all blocks and projections and expects the artifact
// to report the same figure.
TEST(V41ArtifactViews, TileStride) {
    const auto artifact = openWith();
    std::int64_t stride = 0;
    for (const auto& block : artifact->blocks()) {
        const std::int64_t count = block->expertCount();
        const std::int64_t tiles = block->expertTileCount(Projection::gate);
        for (const Projection projection : allDeepSeekV41ExpertProjections) {
            // A tile may span several experts, so its stride is divided by the experts in one
            // tile. With 8 experts in 2 tiles, a stride of 4096 bytes comes to 4096 / (8 / 2) =
            // 1024. The gate's tile count is used for all three projections.
            stride = std::max(stride, block->expertTileStride(projection) / (count / tiles));
        }
    }
    EXPECT_EQ(artifact->routedExpertTileStrideBytes(), stride);
}

// Follows one artifact from unopened pipeline to fully pinned. The first two reports need this
// order, because the first weight read is what starts the pipeline.
TEST(V41ArtifactViews, ReadPipelineLineAndPinnedReadBytes) {
    const auto artifact = openWith();
    // Opening the artifact alone must not start the pipeline; the norm weight requested next does.
    EXPECT_EQ(artifact->readPipelineReport(), "read pipeline: not started");
    (void)artifact->finalNormWeight();
    const std::string line = artifact->readPipelineReport();
    EXPECT_TRUE(line.starts_with("read pipeline: arena " + std::to_string(artifact->readArena().arenaBytes()) + " B ("))
        << line;
    EXPECT_NE(line.find(", queue depth 2, "), std::string::npos) << line;
    std::uint64_t largest = 0;
    // With nothing pinned, every block competes for the largest dense read. Once all blocks are
    // pinned, the same figure must drop to zero.
    for (const auto& block : artifact->blocks()) largest = std::max(largest, block->denseReadBytes());
    EXPECT_EQ(artifact->largestUnpinnedBlockReadBytes(), largest);
    std::set<std::int64_t> all;
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(artifact->blocks().size()); ++b) all.insert(b);
    artifact->applyPinPlan(all, false, {});
    artifact->setReadAheadDepth(1);
    EXPECT_EQ(artifact->largestUnpinnedBlockReadBytes(), 0u);
    EXPECT_EQ(artifact->readArena().denseBytes, 0u) << "pinned blocks leave the dense term";
    EXPECT_FALSE(artifact->usesHeadReadAhead());
    // Read-ahead is on, yet after this pass no block is left to stage, because all of them are
    // pinned.
    artifact->withBlockWeights(0, [](const DeepSeekV41BlockWeights&) {});
    EXPECT_FALSE(artifact->pendingStageBlock());
    EXPECT_EQ(artifact->readCounters()->heldBytes, 0) << "pinned blocks hold copies, nothing of the arena";
}

// Rebuilds the census from placements and page layouts, block by block, then compares it under
// three device probes. The probe may change only which expert parts are kept, so the remaining
// figures are compared with the same values in every case.
TEST(V41ArtifactViews, MemoryDialCensusByHand) {
    const auto artifact = openWith();
    const auto& embed = artifact->global()->record("embed.weight");
    const auto& head = artifact->global()->record("head.weight");
    std::uint64_t perToken = 0;
    std::vector<DeepSeekV4MemoryDial::RoutedExpertPart> parts;
    std::vector<std::uint64_t> layerRead;
    std::vector<std::uint64_t> layerResident;
    for (std::size_t b = 0; b < artifact->blocks().size(); ++b) {
        const DeepSeekV41BlockArtifact& unit = *artifact->blocks()[b];
        // A layer reads what its pass asks the pipeline for, and is priced resident at no less; an
        // Engram block reads a page for each row a token looks up (never more pages than its table
        // has) and holds every page of its table when pinned.
        std::uint64_t read = unit.densePassReadBytes();
        std::uint64_t resident = std::max(unit.denseResidentBytes(), unit.densePassReadBytes());
        if (viewsConfig().isEngramBlock(static_cast<std::int64_t>(b))) {
            ASSERT_TRUE(unit.engram());
            std::uint64_t pages = 0;
            // A pinned table costs all pages of all its parts, whatever share of them a token
            // touches.
            for (const auto& part : unit.engram()->parts) {
                pages += part.layout.pageCount;
                resident += part.layout.pageCount * static_cast<std::uint64_t>(part.layout.pageBytes);
            }
            // The rows one token looks up. A largest n-gram of 3 with 4 heads gives (3 - 1) * 4 =
            // 8.
            const auto rows =
                static_cast<std::uint64_t>((viewsConfig().engramMaximumNGramSize - 1) * viewsConfig().engramHeadCount);
            // Each row costs at most one page, so 8 rows over a table of 5 pages are priced as 5
            // pages. The first part's page size is used for all of them.
            read += std::min(rows, pages) * static_cast<std::uint64_t>(unit.engram()->parts.front().layout.pageBytes);
        }
        // Both figures are stored before blocks without experts are skipped, so an index into
        // these vectors is a block number.
        layerRead.push_back(read);
        layerResident.push_back(resident);
        if (unit.expertCount() == 0) continue;
        const std::int64_t e = viewsConfig().blockExpertsPerToken(static_cast<std::int64_t>(b));
        for (std::size_t p = 0; p < 3; ++p) {
            const auto placement = unit.placement(0, allDeepSeekV41ExpertProjections[p]);
            // The streaming cost of one projection: the experts a token routes to, times one
            // expert's packed and scale bytes. Unlike the resident cost below, it isn't rounded to
            // pages.
            const auto t = static_cast<std::uint64_t>(e * (placement.packedBytes + placement.scaleBytes));
            perToken += t;
            parts.push_back({static_cast<std::int64_t>(b), static_cast<std::int64_t>(p),
                             pageAllocation(unit.expertCount() * placement.packedBytes) +
                                 pageAllocation(unit.expertCount() * placement.scaleBytes),
                             t});
        }
    }
    ASSERT_FALSE(parts.empty());
    DeepSeekV4MemoryDial::Globals globals;
    // The head is read in full for each token, so its resident and read figures are the same.
    globals.headResidentBytes = head.bytes;
    globals.headReadBytesPerToken = head.bytes;
    globals.embeddingResidentBytes = embed.bytes;
    // A token needs one embedding row: its width times 4 bytes for float32 and 2 otherwise. A
    // width of 32 at 2 bytes gives 64.
    globals.embeddingReadBytesPerToken =
        static_cast<std::uint64_t>(embed.shape[1]) * (embed.dtype == DeepSeekV41PlainDType::float32 ? 4 : 2);

    using Figures = GPUResidencyLimits::DeviceFigures;
    struct Case {
        const char* name;
        GPUResidencyLimits::Probe probe;
        // The length of the prefix of parts expected to remain; the cases use either all of them
        // or none.
        std::size_t partsKept;
    };
    // A buffer limit of 0 means that none was reported and keeps every part. That differs from a
    // probe that returns no figures, which keeps none.
    const std::vector<Case> cases{
        {"a device with a large buffer limit keeps every part",
         [] {
             return std::optional<Figures>(Figures{1 << 30, std::int64_t{1} << 40, 0});
         },
         parts.size()},
        {"a device reporting no buffer limit keeps every part",
         [] {
             return std::optional<Figures>(Figures{1 << 30, 0, 0});
         },
         parts.size()},
        {"no device: no part whose packed stack is above 0 bytes", [] { return std::optional<Figures>(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto figures = artifact->memoryDialCensusFigures(c.probe);
        ASSERT_TRUE(figures);
        const std::vector<DeepSeekV4MemoryDial::RoutedExpertPart> kept(parts.begin(), parts.begin() + c.partsKept);
        EXPECT_EQ(figures->layerReadBytes, layerRead);
        EXPECT_EQ(figures->layerResidentBytes, layerResident);
        EXPECT_EQ(figures->globals, globals);
        // The bytes per token stay at the full total even when no part is kept, since dropping a
        // part from the pinning choices doesn't stop it being read.
        EXPECT_EQ(figures->expertBytesPerToken, perToken);
        EXPECT_EQ(figures->routedExpertParts, kept);
        // The tiny blocks' containers are framed larger than the weights they hold; the census
        // still holds.
        EXPECT_TRUE(artifact->memoryDialCensus(c.probe).has_value());
    }
}

// Expert reads count in the phase they were made in.
TEST(V41ArtifactViews, ExpertReadsCountInTheirPhase) {
    // Reads one block in the phase the artifact starts with and two more after the switch, so a
    // read counted in the wrong phase would show in either total.
    const auto artifact = openWith();
    const auto read = [&](std::int64_t block) {
        artifact->withBlockWeights(block, [](const DeepSeekV41BlockWeights& weights) {
            DeepSeekV41RoutedExpertSource& experts = *weights.experts;
            // Experts 1 and 6 are prefetched first, and the loop below then consumes the same two,
            // projection by projection.
            experts.prefetchTiles(experts.layer(), {}, {1, 6});
            for (const ExpertProjection projection : {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2})
                experts.forEachLandedGroup(experts.layer(), projection, {1, 6}, [](std::span<const LandedTile>) {});
        });
    };
    read(1);
    const std::int64_t prefill = artifact->expertPhaseCounts(DeepSeekV41ExpertCountingPhase::prefill).first;
    EXPECT_GT(prefill, 0);
    artifact->setCountingPhase(DeepSeekV41ExpertCountingPhase::decode);
    EXPECT_EQ(artifact->countingPhase(), DeepSeekV41ExpertCountingPhase::decode);
    read(2);
    read(3);
    EXPECT_EQ(artifact->expertPhaseCounts(DeepSeekV41ExpertCountingPhase::prefill).first, prefill);
    // Blocks 2 and 3 each cost as many tile reads as block 1, so decode holds twice the prefill
    // count and the total is three times it.
    EXPECT_EQ(artifact->expertPhaseCounts(DeepSeekV41ExpertCountingPhase::decode).first, 2 * prefill);
    EXPECT_EQ(artifact->expertTileReads(), 3 * prefill);
    // Each block is visited once, so no tile is asked for again and none can be a hit.
    EXPECT_EQ(artifact->expertTileHits(), 0);
}

}  // namespace
}  // namespace corvane
