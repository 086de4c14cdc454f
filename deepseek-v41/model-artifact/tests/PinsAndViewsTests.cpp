// Pins of the model artifact (resident expert stacks, the resident head read window by window) and
// its accounting views: tile stride, expert read counts per phase, the read pipeline's line and the
// memory-dial census worked out by hand from the generated artifact's geometry.
#include <gtest/gtest.h>

#include <set>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using Artifact = DeepSeekV41ModelArtifact;
using Projection = DeepSeekV41ExpertProjection;

const DeepSeekV41Config& viewsConfig() {
    static const DeepSeekV41Config value = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return value;
}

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

std::uint64_t pageAllocation(std::int64_t bytes) {
    const std::int64_t page = systemPageSize();
    return static_cast<std::uint64_t>(bytes <= page ? bytes : *roundUp(bytes, page));
}

// The experts a block reads, over its source's plan, by projection.
std::set<Projection> streamedProjections(const DeepSeekV41RoutedExpertSource& source) {
    const auto& streamed = dynamic_cast<const DeepSeekV41StreamedExpertSource&>(source);
    std::set<Projection> projections;
    for (const auto& read : streamed.plan({0, 5}).reads) projections.insert(read.projection);
    return projections;
}

TEST(V41ArtifactPins, ResidentExpertsAreStacksOfEveryExpertAndTheRestStream) {
    const auto artifact = openWith();
    artifact->setCountingPhase(DeepSeekV41ExpertCountingPhase::decode);
    artifact->applyPinPlan({}, false, {{1, {Projection::gate, Projection::up}}, {2, {}}});
    const DeepSeekV41BlockArtifact& unit = *artifact->blocks()[1];
    std::uint64_t expected = 0;
    for (const Projection projection : {Projection::gate, Projection::up}) {
        const auto placement = unit.placement(0, projection);
        expected += pageAllocation(unit.expertCount() * placement.packedBytes) +
                    pageAllocation(unit.expertCount() * placement.scaleBytes);
    }
    EXPECT_EQ(artifact->residentExpertBytes(), expected);
    EXPECT_EQ(artifact->residentExpertReservedBytes(), static_cast<std::int64_t>(expected));
    EXPECT_EQ(artifact->residentExpertProjectionCount(), 2) << "an empty set is skipped";
    EXPECT_GT(artifact->residentExpertTileCounts().first, 0) << "the stacks were read through the pipeline";
    EXPECT_EQ(artifact->expertTileReads(), artifact->residentExpertTileCounts().first);
    EXPECT_EQ(artifact->readCounters()->heldBytes, 0) << "the stacks hold copies, nothing of the arena";
    const auto projections = [&](std::int64_t block) {
        return artifact->withBlockWeights(
            block, [](const DeepSeekV41BlockWeights& weights) { return streamedProjections(*weights.experts); });
    };
    EXPECT_EQ(projections(1), (std::set<Projection>{Projection::down}));
    EXPECT_EQ(projections(2), (std::set<Projection>{Projection::gate, Projection::down, Projection::up}));
    artifact->release();
    EXPECT_EQ(artifact->residentExpertBytes(), 0u);
    EXPECT_EQ(artifact->residentExpertProjectionCount(), 0);
}

TEST(V41ArtifactPins, TheResidentHeadIsReadInWindowsOfTheHeadWindowRows) {
    const std::int64_t vocabulary = viewsConfig().vocabularySize;
    for (const std::int64_t window : {std::int64_t{7}, vocabulary, vocabulary + 5}) {
        SCOPED_TRACE(window);
        const auto artifact = openWith([window](Artifact::OpenOptions& o) { o.headWindowRows = window; });
        artifact->applyPinPlan({}, true, {});
        const std::int64_t windows = (vocabulary + std::min(window, vocabulary) - 1) / std::min(window, vocabulary);
        EXPECT_EQ(static_cast<std::int64_t>(artifact->readCounters()->kind(ReadKind::dense).requests), windows)
            << "one read per window";
        EXPECT_EQ(artifact->readCounters()->heldBytes, 0) << "the head was copied out of its reads";
        EXPECT_TRUE(artifact->pinsHead());
    }
}

TEST(V41ArtifactViews, TileStride) {
    const auto artifact = openWith();
    std::int64_t stride = 0;
    for (const auto& block : artifact->blocks()) {
        const std::int64_t count = block->expertCount();
        const std::int64_t tiles = block->expertTileCount(Projection::gate);
        for (const Projection projection : allDeepSeekV41ExpertProjections) {
            stride = std::max(stride, block->expertTileStride(projection) / (count / tiles));
        }
    }
    EXPECT_EQ(artifact->routedExpertTileStrideBytes(), stride);
}

TEST(V41ArtifactViews, ReadPipelineLineAndPinnedReadBytes) {
    const auto artifact = openWith();
    EXPECT_EQ(artifact->readPipelineReport(), "read pipeline: not started");
    (void)artifact->finalNormWeight();
    const std::string line = artifact->readPipelineReport();
    EXPECT_TRUE(line.starts_with("read pipeline: arena " + std::to_string(artifact->readArena().arenaBytes()) + " B ("))
        << line;
    EXPECT_NE(line.find(", queue depth 2, "), std::string::npos) << line;
    std::uint64_t largest = 0;
    for (const auto& block : artifact->blocks()) largest = std::max(largest, block->denseReadBytes());
    EXPECT_EQ(artifact->largestUnpinnedBlockReadBytes(), largest);
    std::set<std::int64_t> all;
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(artifact->blocks().size()); ++b) all.insert(b);
    artifact->applyPinPlan(all, false, {});
    artifact->setReadAheadDepth(1);
    EXPECT_EQ(artifact->largestUnpinnedBlockReadBytes(), 0u);
    EXPECT_EQ(artifact->readArena().denseBytes, 0u) << "pinned blocks leave the dense term";
    EXPECT_FALSE(artifact->usesHeadReadAhead());
    artifact->withBlockWeights(0, [](const DeepSeekV41BlockWeights&) {});
    EXPECT_FALSE(artifact->pendingStageBlock());
    EXPECT_EQ(artifact->readCounters()->heldBytes, 0) << "pinned blocks hold copies, nothing of the arena";
}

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
        // A layer reads what its pass asks the pipeline for, and is priced resident at no less.
        layerRead.push_back(unit.densePassReadBytes());
        layerResident.push_back(std::max(unit.denseResidentBytes(), unit.densePassReadBytes()));
        if (unit.expertCount() == 0) continue;
        const std::int64_t e = viewsConfig().blockExpertsPerToken(static_cast<std::int64_t>(b));
        for (std::size_t p = 0; p < 3; ++p) {
            const auto placement = unit.placement(0, allDeepSeekV41ExpertProjections[p]);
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
    globals.headResidentBytes = head.bytes;
    globals.headReadBytesPerToken = head.bytes;
    globals.embeddingResidentBytes = embed.bytes;
    globals.embeddingReadBytesPerToken =
        static_cast<std::uint64_t>(embed.shape[1]) * (embed.dtype == DeepSeekV41PlainDType::float32 ? 4 : 2);

    using Figures = GPUResidencyLimits::DeviceFigures;
    struct Case {
        const char* name;
        GPUResidencyLimits::Probe probe;
        std::size_t partsKept;
    };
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
        EXPECT_EQ(figures->expertBytesPerToken, perToken);
        EXPECT_EQ(figures->routedExpertParts, kept);
        // The tiny blocks' containers are framed larger than the weights they hold; the census
        // still holds.
        EXPECT_TRUE(artifact->memoryDialCensus(c.probe).has_value());
    }
}

// Expert reads count in the phase they were made in.
TEST(V41ArtifactViews, ExpertReadsCountInTheirPhase) {
    const auto artifact = openWith();
    const auto read = [&](std::int64_t block) {
        artifact->withBlockWeights(block, [](const DeepSeekV41BlockWeights& weights) {
            const auto arrivals = weights.experts->fetch({1, 6}, false);
            while (!arrivals->next().empty()) {}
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
    EXPECT_EQ(artifact->expertPhaseCounts(DeepSeekV41ExpertCountingPhase::decode).first, 2 * prefill);
    EXPECT_EQ(artifact->expertTileReads(), 3 * prefill);
    EXPECT_EQ(artifact->expertTileHits(), 0);
}

}  // namespace
}  // namespace corvane
