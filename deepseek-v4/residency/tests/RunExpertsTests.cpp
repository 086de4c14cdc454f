// The run-scoped expert residency over the tiny repacked V4 artifact: one pipelined backend for
// every layer of the run, the refusals of its making, the token-hash layers' tiles read ahead
// within the budget, moving on as each layer begins (and let go at the next token), read-ahead
// that becomes the layer's own reads when it asks, unreadable token maps left out, cancel and
// shutdown.
#include <gtest/gtest.h>

#include "deepseek-v4/admission/testing/AdmissionFixture.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "deepseek-v4/residency/PagerError.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using namespace testing_v4;
using Residency = DeepSeekV4RunExperts;

std::shared_ptr<DeepSeekV4ModelArtifact> admittedArtifact() {
    return DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(),
                                         admissionInputs(std::make_shared<AdmissionSpy>()));
}

std::string residencyRefusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const PagerError& error) {
        EXPECT_EQ(std::string(error.what()), "pager configuration rejected: " + error.configuration().message);
        return error.configuration().message;
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

// The containers of one admitted layer, renumbered as another layer (or with zero-byte tiles).
std::shared_ptr<const RoutedExpertContainers> containersAs(const RoutedExpertContainers& from, std::int64_t layer,
                                                           bool zeroStride = false) {
    std::vector<RoutedExpertContainers::Entry> entries;
    for (const auto& [key, e] : from.entries()) {
        QuantizedTileContainer::Layout layout = e.layout();
        if (zeroStride) layout.tileStride = 0;
        entries.emplace_back(layer, e.projection(), e.path(), layout, e.expertsPerTile(), e.rowsPerExpert(),
                             e.inFeatures(), e.tileExperts(), e.fileAccess());
    }
    return std::make_shared<const RoutedExpertContainers>(from.directory(), std::move(entries));
}

// The tiles one token's experts take in each projection of `layer`.
std::int64_t tilesOf(Residency& residency, std::int64_t layer, const ExpertSelection& experts,
                     ExpertProjection projection) {
    return static_cast<std::int64_t>(
        scheduleTiles(residency.backend(layer)->containers(layer).container(layer, projection), experts).tiles.size());
}

TEST(RunExperts, OneBackendServesEveryLayerForTheRun) {
    const auto artifact = admittedArtifact();
    const auto residency = Residency::create(*artifact, Residency::Configuration{1, 0});
    const auto first = residency->backend(0);
    for (std::int64_t layer = 0; layer < static_cast<std::int64_t>(artifact->layers().size()); ++layer) {
        EXPECT_EQ(residency->backend(layer), first);
        EXPECT_EQ(&first->containers(layer),
                  artifact->layers()[static_cast<std::size_t>(layer)].expertUnit->containers().get());
    }
    // Its reads go through the model's pipeline.
    EXPECT_EQ(first->pipeline(), artifact->reads()->pipeline());
    EXPECT_EQ(artifact->phaseAccounting()->bracket(DeepSeekV4PhaseAccounting::Phase::expertBackendBuild).count, 1);
    EXPECT_EQ(residencyRefusal([&] { (void)residency->backend(9); }),
              "layer 9 has no containers in this expert residency");
    residency->shutdown();
    residency->shutdown();
    EXPECT_EQ(residencyRefusal([&] { (void)residency->backend(0); }), "expert residency used after shutdown");
}

TEST(RunExperts, MakingRefusals) {
    const auto artifact = admittedArtifact();
    const auto& containers = *artifact->layers()[0].expertUnit->containers();
    const auto reads = artifact->reads();
    struct RefusalCase {
        const char* name;
        std::vector<std::shared_ptr<const RoutedExpertContainers>> sets;
        std::string message;
    };
    const RefusalCase cases[] = {
        {"no containers", {}, "a run-scoped expert residency needs at least one layer's containers"},
        {"a layer twice",
         {containersAs(containers, 3), containersAs(containers, 3)},
         "layer 3 appears twice in the expert residency"},
        {"zero-byte tiles", {containersAs(containers, 0, true)}, "expert containers describe a zero-byte tile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            residencyRefusal([&] { (void)Residency::create(reads, c.sets, Residency::Configuration{}, nullptr); }),
            c.message);
    }
}

TEST(RunExperts, TheTokenHashLayersAreReadAheadLayerByLayerWithinTheBudget) {
    const auto artifact = admittedArtifact();
    const auto& containers = *artifact->layers()[0].expertUnit->containers();
    const auto& w1 = containers.container(0, ExpertProjection::w1);
    ASSERT_GE(w1.tileExperts().size(), 2u);
    const auto a = w1.tileExperts()[0][0];
    const auto b = w1.tileExperts()[1][0];
    const auto map = DeepSeekV4TokenExpertMap::make({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)}, 1, 2,
                                                    artifact->plan().config.routedExpertCount);
    const ExpertSelection experts{{a, b}};
    const auto make = [&](std::int64_t budget) {
        return Residency::create(artifact->reads(), {containersAs(containers, 4), containersAs(containers, 7)},
                                 Residency::Configuration{1, budget}, nullptr);
    };
    // A budget of nothing reads nothing ahead.
    const auto none = make(0);
    none->scheduleAhead(0, {{4, map}, {7, map}});
    EXPECT_EQ(none->backend(4)->heldTileCount(), 0);

    const auto probe = make(1);
    const std::int64_t perProjection = tilesOf(*probe, 4, experts, ExpertProjection::w1);
    ASSERT_EQ(perProjection, 2);
    // Room for layer 4's three projections and one of layer 7's: whole projections only.
    const auto residency = make(4 * perProjection + 1);
    // Given in reverse: the read-ahead goes in layer order.
    residency->scheduleAhead(0, {{7, map}, {4, map}});
    EXPECT_EQ(residency->backend(4)->heldTileCount(), 4 * perProjection);
    EXPECT_EQ(residency->aheadCounts(), (Residency::AheadCounts{1, 4 * perProjection}));
    EXPECT_EQ(residency->backend(4)->counts().aheadTileReads, 4 * perProjection);

    // The next token lets go of what the last one read ahead and did not use.
    residency->scheduleAhead(0, {{4, map}});
    const auto backend = residency->backend(4);
    EXPECT_EQ(backend->heldTileCount(), 3 * perProjection);
    residency->shutdown();
    EXPECT_EQ(backend->heldTileCount(), 0);
}

TEST(RunExperts, TheReadAheadMovesOnAsEachLayerBegins) {
    const auto artifact = admittedArtifact();
    const auto& containers = *artifact->layers()[0].expertUnit->containers();
    const auto& w1 = containers.container(0, ExpertProjection::w1);
    ASSERT_GE(w1.tileExperts().size(), 2u);
    const auto a = w1.tileExperts()[0][0];
    const auto b = w1.tileExperts()[1][0];
    const auto map = DeepSeekV4TokenExpertMap::make({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)}, 1, 2,
                                                    artifact->plan().config.routedExpertCount);
    const auto make = [&](std::int64_t budget) {
        return Residency::create(
            artifact->reads(), {containersAs(containers, 2), containersAs(containers, 4), containersAs(containers, 7)},
            Residency::Configuration{1, budget}, nullptr);
    };
    const std::int64_t perProjection = tilesOf(*make(1), 4, ExpertSelection{{a, b}}, ExpertProjection::w1);
    ASSERT_EQ(perProjection, 2);
    const std::vector<Residency::HashRoutedLayer> layers{{4, map}, {7, map}};
    // Each step: the layer that begins, then the tiles held ahead and the tiles read ahead so far.
    struct Step {
        std::int64_t running;
        std::int64_t held;
        std::int64_t readAhead;
    };
    struct Case {
        const char* name;
        std::int64_t budget;
        std::int64_t atPassStart;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // A layer before the token-hash ones counts all of them: nothing moves on.
        {"a layer's worth",
         3 * perProjection,
         3 * perProjection,
         {{2, 3 * perProjection, 3 * perProjection},
          {4, 6 * perProjection, 6 * perProjection},
          {4, 6 * perProjection, 6 * perProjection},
          {7, 6 * perProjection, 6 * perProjection}}},
        // Layer 7's gate went at the pass start; its up and down follow once layer 4 begins.
        {"a layer and a projection", 4 * perProjection, 4 * perProjection, {{4, 6 * perProjection, 6 * perProjection}}},
        // Smaller than one projection: nothing, ever.
        {"less than a projection", perProjection - 1, 0, {{4, 0, 0}, {7, 0, 0}}},
        {"no budget", 0, 0, {{4, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto residency = make(c.budget);
        const auto backend = residency->backend(4);
        // Before any token: nothing to move on.
        residency->continueAhead(4);
        EXPECT_EQ(backend->heldTileCount(), 0);
        residency->scheduleAhead(0, layers);
        EXPECT_EQ(backend->heldTileCount(), c.atPassStart);
        for (const Step& step : c.steps) {
            residency->continueAhead(step.running);
            EXPECT_EQ(backend->heldTileCount(), step.held) << "layer " << step.running;
            EXPECT_EQ(residency->aheadCounts().tiles, step.readAhead) << "layer " << step.running;
        }
        // The next token lets go of everything the last one read ahead, layer 7's too.
        residency->scheduleAhead(1, {});
        EXPECT_EQ(backend->heldTileCount(), 0);
        residency->shutdown();
        EXPECT_EQ(residencyRefusal([&] { residency->continueAhead(4); }), "expert residency used after shutdown");
    }
}

TEST(RunExperts, TilesReadAheadBecomeTheLayersOwnReadsAndAreNotReadTwice) {
    const auto artifact = admittedArtifact();
    const auto residency = Residency::create(*artifact, Residency::Configuration{1, 1 << 20});
    const auto layers = Residency::loadHashRoutedLayers(uncancelled, *artifact);
    ASSERT_FALSE(layers.empty());
    const std::int64_t layer = layers.front().layer;
    const ExpertSelection experts = layers.front().map.check({5});
    residency->scheduleAhead(5, layers);
    const auto backend = residency->backend(layer);
    const auto readAhead = backend->counts().tileReads;
    ASSERT_GT(readAhead, 0);
    // The layer announces the same experts and takes its gate's tiles: nothing is submitted again.
    backend->prefetch(layer, {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}, experts);
    backend->forEachLandedGroup(layer, ExpertProjection::w1, experts.front(), [](std::span<const LandedTile>) {});
    EXPECT_EQ(backend->counts().tileReads, readAhead);
    EXPECT_EQ(backend->counts().tilesComputed, tilesOf(*residency, layer, experts, ExpertProjection::w1));
    residency->shutdown();
}

TEST(RunExperts, UnreadableTokenMapIsLeftOut) {
    const auto artifact = admittedArtifact();
    std::vector<std::int64_t> hashLayers;
    for (const auto& layer : artifact->layers()) {
        if (layer.plan->usesTokenHashRouting()) hashLayers.push_back(layer.plan->layer());
    }
    ASSERT_GE(hashLayers.size(), 2u);
    // The first map's read is stopped at its first check; the others are read.
    int checks = 0;
    const auto layers = Residency::loadHashRoutedLayers(
        [&] {
            if (++checks == 1) throw std::runtime_error("unreadable");
        },
        *artifact);
    ASSERT_EQ(layers.size(), hashLayers.size() - 1);
    for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(layers[i].layer, hashLayers[i + 1]);
    const auto config = artifact->plan().config;
    EXPECT_EQ(layers[0].map.vocabularySize(), config.vocabularySize);
    EXPECT_EQ(layers[0].map.expertsPerToken(), config.expertsPerToken);
}

TEST(RunExperts, CancelEndsTheReadsHeldAndRefusesLaterOnes) {
    const auto artifact = admittedArtifact();
    const auto residency = Residency::create(*artifact, Residency::Configuration{1, 1 << 20});
    const auto layers = Residency::loadHashRoutedLayers(uncancelled, *artifact);
    ASSERT_FALSE(layers.empty());
    residency->scheduleAhead(3, layers);
    residency->cancel("generation stopped");
    const auto backend = residency->backend(layers.front().layer);
    EXPECT_EQ(backend->cancellationReason(), "generation stopped");
    EXPECT_THROW(backend->prefetch(layers.front().layer, {ExpertProjection::w1}, layers.front().map.check({3})),
                 ReadPipelineError);
    residency->shutdown();
    EXPECT_EQ(backend->heldTileCount(), 0);
    EXPECT_EQ(artifact->reads()->pipeline()->counters().heldBytes, 0);
}

}  // namespace
}  // namespace corvane
