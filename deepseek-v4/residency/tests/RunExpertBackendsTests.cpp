// The run-scoped expert residency over the tiny repacked V4 artifact: one pool sized once, one
// backend per layer built on first use, the refusals of its initialiser, the cross-layer read-ahead
// of token-hash layers under its tile budget, cancel and shutdown, and two threads at one layer.
#include <gtest/gtest.h>

#include <thread>

#include "deepseek-v4/admission/testing/AdmissionFixture.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/residency/DeepSeekV4RunExpertBackends.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "storage/pool/PagerError.hpp"

namespace corvane {
namespace {

using namespace testing_v4;
using Residency = DeepSeekV4RunExpertBackends;

// Each call opens a new artifact, so the exact phase counts a test expects are not raised by other
// tests.
std::shared_ptr<DeepSeekV4ModelArtifact> admittedArtifact() {
    return DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(),
                                         admissionInputs(std::make_shared<AdmissionSpy>()));
}

// Only the cross-layer budget varies between tests. The 24 slots reappear in the expected
// reservedBytes, so the two must change together.
Residency::Configuration residencyConfiguration(std::int64_t crossLayerPrefetchTiles) {
    return Residency::Configuration(/*slotCount=*/24, /*queueDepth=*/1, /*readAhead=*/2, /*noCache=*/false,
                                    /*slotAcquireTimeout=*/std::nullopt, /*tilesPerDispatch=*/1,
                                    BufferTransferMode::copy, /*prefetchProjections=*/true, crossLayerPrefetchTiles);
}

// Returns the message of the configuration refusal that work throws. Another kind of PagerError,
// another std::exception or no throw at all each record a test failure and return an empty string,
// so a comparison with the expected text fails as well.
std::string pagerConfigurationText(const std::function<void()>& work) {
    try {
        work();
    } catch (const PagerError& error) {
        // get_if yields null when the error holds another alternative, which then falls through to
        // the failure below.
        if (const auto* configuration = std::get_if<PagerError::Configuration>(&error.value())) {
            return configuration->message;
        }
        ADD_FAILURE() << "another PagerError: " << error.what();
        return {};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a PagerError: " << error.what();
        return {};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// The containers of one admitted layer, renumbered as another layer (or with zero-byte tiles).
std::shared_ptr<const RoutedExpertContainers> containersAs(const RoutedExpertContainers& from, std::int64_t layer,
                                                           bool zeroStride = false) {
    // Only the layer number changes; paths and file access are carried over. The files of one real
    // layer can thus stand in for several layers in a test.
    std::vector<RoutedExpertContainers::Entry> entries;
    for (const auto& [key, e] : from.entries()) {
        QuantizedTileContainer::Layout layout = e.layout();
        // Only the stride is zeroed, so a refusal can be put down to the tile size alone.
        if (zeroStride) layout.tileStride = 0;
        entries.emplace_back(layer, e.projection(), e.path(), layout, e.expertsPerTile(), e.rowsPerExpert(),
                             e.inFeatures(), e.tileExperts(), e.fileAccess());
    }
    return std::make_shared<const RoutedExpertContainers>(from.directory(), std::move(entries));
}

// Works out the expected slot size from the container entries themselves, independently of the
// residency under test. One pool serves all layers, so its slots must fit the widest tile.
std::int64_t widestStride(const DeepSeekV4ModelArtifact& artifact) {
    std::int64_t widest = 0;
    for (const auto& layer : artifact.layers()) {
        for (const auto& [key, e] : layer.expertUnit->containers()->entries()) {
            widest = std::max(widest, e.layout().tileStride);
        }
    }
    return widest;
}

TEST(RunExpertBackends, OnePoolForTheRunAndOneBackendPerLayer) {
    // Counted before the artifact is opened and compared at the end while artifact and residency
    // are both still alive. The files must therefore have been closed by then without help from a
    // destructor.
    const std::size_t descriptors = openDescriptorCount();
    const auto artifact = admittedArtifact();
    const auto residency = Residency::create(*artifact, residencyConfiguration(0));
    EXPECT_EQ(residency->slotBytes(), widestStride(*artifact));
    EXPECT_EQ(residency->reservedBytes(), 24 * widestStride(*artifact));
    // Creation alone builds no backend; the two builds counted below come from asking for layers 1
    // and 2, with the repeated request for layer 1 adding none.
    EXPECT_EQ(residency->buildCount(), 0);

    const auto first = residency->backend(1);
    EXPECT_EQ(residency->backend(1), first);
    EXPECT_EQ(first->pool(), residency->backend(2)->pool());
    EXPECT_EQ(residency->buildCount(), 2);
    // However many layers are built, the pool stays the one priced.
    EXPECT_EQ(residency->reservedBytes(), 24 * widestStride(*artifact));
    const auto phases = artifact->phaseAccounting();
    EXPECT_EQ(phases->bracket(DeepSeekV4PhaseAccounting::Phase::expertBackendBuild).count, 2);

    residency->shutdown();
    // One shutdown is recorded for each of the two backends built, none for layers that were never
    // asked for.
    EXPECT_EQ(phases->bracket(DeepSeekV4PhaseAccounting::Phase::expertBackendShutdown).count, 2);
    // A backend handed out earlier is refused on its own, not just through the residency, because
    // callers may still hold the pointer.
    EXPECT_EQ(pagerConfigurationText([&] { first->checkUsable(); }), "routed-expert backend used after shutdown");
    // A second shutdown does nothing.
    residency->shutdown();
    EXPECT_EQ(phases->bracket(DeepSeekV4PhaseAccounting::Phase::expertBackendShutdown).count, 2);
    EXPECT_EQ(pagerConfigurationText([&] { (void)residency->backend(1); }), "expert residency used after shutdown");
    EXPECT_EQ(residency->poolCensus().leased, 0);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Each case breaks one rule and expects its exact text. The duplicate case puts layer 5 between
// the two 3s, so a check of neighbouring units alone would miss it.
TEST(RunExpertBackends, InitialiserRefusals) {
    const auto artifact = admittedArtifact();
    const auto& containers = *artifact->layers()[0].expertUnit->containers();
    struct RefusalCase {
        const char* name;
        std::vector<Residency::LayerUnit> units;
        std::string message;
    };
    const RefusalCase cases[] = {
        {"no units", {}, "a run-scoped expert residency needs at least one layer's containers"},
        {"a layer twice",
         {{3, containersAs(containers, 3)}, {5, containersAs(containers, 5)}, {3, containersAs(containers, 3)}},
         "layer 3 appears twice in the expert residency"},
        {"zero-byte tiles", {{0, containersAs(containers, 0, true)}}, "expert containers describe a zero-byte tile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pagerConfigurationText([&] { (void)Residency::create(c.units, residencyConfiguration(0), {}); }),
                  c.message);
    }
}

TEST(RunExpertBackends, LayerWithoutContainers) {
    const auto artifact = admittedArtifact();
    const auto& containers = *artifact->layers()[0].expertUnit->containers();
    // The budget of 5 is above zero on purpose: when scheduling for layer 9 queues nothing below,
    // the missing containers are the reason, not a lack of budget.
    const auto residency = Residency::create({{4, containersAs(containers, 4)}}, residencyConfiguration(5), {});
    EXPECT_EQ(pagerConfigurationText([&] { (void)residency->backend(9); }),
              "layer 9 has no containers in this expert residency");
    // A layer of zero-byte tiles beside a wider one is refused when its backend is built.
    const auto mixed = Residency::create({{4, containersAs(containers, 4)}, {5, containersAs(containers, 5, true)}},
                                         residencyConfiguration(0), {});
    EXPECT_EQ(pagerConfigurationText([&] { (void)mixed->backend(5); }), "expert containers describe a zero-byte tile");
    // A refused build is not counted as a build.
    EXPECT_EQ(mixed->buildCount(), 0);
    const auto map = DeepSeekV4TokenExpertMap::make({0, 1}, 1, 2, artifact->plan().config.routedExpertCount);
    // The same layer 9 that backend() refuses is passed over here without an error, and no backend
    // is built for it.
    residency->scheduleAhead(0, {{9, map}});
    EXPECT_EQ(residency->buildCount(), 0);
    EXPECT_EQ(residency->aheadState().entries, 0);
}

TEST(RunExpertBackends, NoCrossLayerBudgetSchedulesNothing) {
    const auto artifact = admittedArtifact();
    const auto residency = Residency::create(*artifact, residencyConfiguration(0));
    const auto layers = Residency::loadHashRoutedLayers(uncancelled, *artifact);
    // With no hash-routed layers the checks below would pass whatever the budget, so the test
    // first makes sure there are some.
    ASSERT_FALSE(layers.empty());
    residency->scheduleAhead(0, layers);
    EXPECT_EQ(residency->buildCount(), 0);
    EXPECT_EQ(residency->aheadState(), Residency::AheadState{});
}

TEST(RunExpertBackends, ReadAheadIssuesWithinTheBudgetLayerByLayer) {
    const std::size_t descriptors = openDescriptorCount();
    const auto artifact = admittedArtifact();
    const auto& containers = *artifact->layers()[0].expertUnit->containers();
    const auto& w1 = containers.container(0, ExpertProjection::w1);
    // The lines below index the second tile, so this has to stop the test when there is only one.
    ASSERT_GE(w1.tileExperts().size(), 2u);
    // Two experts in different tiles of every projection: two tiles per projection.
    const auto a = w1.tileExperts()[0][0];
    const auto b = w1.tileExperts()[1][0];
    // Projections may group experts into tiles differently, so w1 alone does not prove that a and
    // b lie in separate tiles. The tile counts expected below depend on it for all three.
    for (const ExpertProjection projection : allExpertProjections) {
        const auto& entry = containers.container(0, projection);
        ASSERT_NE(entry.tileContaining(a), entry.tileContaining(b));
    }
    // The map covers a vocabulary of one token with two experts, so token 0 selects both a and b
    // and costs two tiles in each projection, six in each layer.
    const auto map = DeepSeekV4TokenExpertMap::make({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)}, 1, 2,
                                                    artifact->plan().config.routedExpertCount);
    const auto residency = Residency::create({{4, containersAs(containers, 4)}, {7, containersAs(containers, 7)}},
                                             residencyConfiguration(5), {});

    // Given in reverse: the queue is in layer order.
    residency->scheduleAhead(0, {{7, map}, {4, map}});
    // Both layers are built at scheduling, although the budget runs out within layer 4.
    EXPECT_EQ(residency->buildCount(), 2);
    // Both tiles of layer 4's w1 and w2 and one of its w3.
    EXPECT_EQ(residency->aheadState(), (Residency::AheadState{6, 2, 1, {{4, 5}}, {{4, 5}}}));

    // Layer 3 comes before all queued layers, so reaching it frees no budget and the state must
    // stay as it was.
    residency->advanceAhead(3);
    EXPECT_EQ(residency->aheadState(), (Residency::AheadState{6, 2, 1, {{4, 5}}, {{4, 5}}}));

    // Layer 4 is reached: its unissued tile is dropped and layer 7 gets the budget.
    residency->advanceAhead(4);
    // Layer 4's five tiles no longer count against the budget, so five go to layer 7. The last
    // list keeps both layers, since it adds up what was read over time.
    EXPECT_EQ(residency->aheadState(), (Residency::AheadState{6, 5, 1, {{7, 5}}, {{4, 5}, {7, 5}}}));

    // A new token starts a new queue.
    residency->scheduleAhead(0, {{4, map}});
    // The queue now has only layer 4's 3 entries, but the running totals survive the new token:
    // layer 4 goes from 5 to 10 and layer 7 stays at 5.
    EXPECT_EQ(residency->aheadState(), (Residency::AheadState{3, 2, 1, {{4, 5}}, {{4, 10}, {7, 5}}}));

    // Shutdown comes while tiles read ahead are still unused; the pool must show none of them
    // leased afterwards.
    residency->shutdown();
    EXPECT_EQ(residency->poolCensus().leased, 0);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Reaches the same state as advanceAhead(4) in the test above, but only through the backend's
// prefetch call. This covers the link from a layer's backend back to the residency.
TEST(RunExpertBackends, ALayerAnnouncingItsExpertsAdvancesTheReadAhead) {
    const auto artifact = admittedArtifact();
    const auto& containers = *artifact->layers()[0].expertUnit->containers();
    const auto& w1 = containers.container(0, ExpertProjection::w1);
    const auto a = w1.tileExperts()[0][0];
    const auto b = w1.tileExperts()[1][0];
    const auto map = DeepSeekV4TokenExpertMap::make({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)}, 1, 2,
                                                    artifact->plan().config.routedExpertCount);
    const auto residency = Residency::create({{4, containersAs(containers, 4)}, {7, containersAs(containers, 7)}},
                                             residencyConfiguration(5), {});
    residency->scheduleAhead(0, {{4, map}, {7, map}});
    // The layer's backend tells its coordinator, the residency, when its experts are announced.
    residency->backend(4)->prefetch(4, {ExpertProjection::w1, ExpertProjection::w2, ExpertProjection::w3}, {{a, b}});
    // Layer 4 has been announced, so its five tiles leave the budget and layer 7 receives five,
    // with no direct advance call from the test.
    EXPECT_EQ(residency->aheadState(), (Residency::AheadState{6, 5, 1, {{7, 5}}, {{4, 5}, {7, 5}}}));
    residency->shutdown();
    EXPECT_EQ(residency->poolCensus().leased, 0);
}

TEST(RunExpertBackends, UnreadableTokenMapIsLeftOut) {
    const auto artifact = admittedArtifact();
    std::vector<std::int64_t> hashLayers;
    for (const auto& layer : artifact->layers()) {
        if (layer.plan->usesTokenHashRouting()) hashLayers.push_back(layer.plan->layer());
    }
    // One layer is about to be lost, so at least two are needed for one to remain.
    ASSERT_GE(hashLayers.size(), 2u);
    // The first map's read is stopped at its first check; the others are read.
    int checks = 0;
    const auto layers = Residency::loadHashRoutedLayers(
        [&] {
            // The counter is shared by all layers, so only the very first check throws. Later
            // checks pass, which shows that one failure does not end the loading.
            if (++checks == 1) throw std::runtime_error("unreadable");
        },
        *artifact);
    ASSERT_EQ(layers.size(), hashLayers.size() - 1);
    // The first hash layer is missing, so result i lines up with hash layer i + 1. This also
    // checks that the order is kept.
    for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(layers[i].layer, hashLayers[i + 1]);
    const auto config = artifact->plan().config;
    EXPECT_EQ(layers[0].map.vocabularySize(), config.vocabularySize);
    EXPECT_EQ(layers[0].map.expertsPerToken(), config.expertsPerToken);
}

TEST(RunExpertBackends, CancelReachesThePoolAndEveryBuiltBackend) {
    const auto artifact = admittedArtifact();
    const auto residency = Residency::create(*artifact, residencyConfiguration(0));
    // The backend is taken before the cancel, so the test sees whether cancelling reaches one that
    // is already in a caller's hands.
    const auto backend = residency->backend(0);
    residency->cancel("generation stopped");
    // Cancellation is a different kind of PagerError from a configuration refusal, so
    // pagerConfigurationText would report it as a failure. The error is caught here and compared
    // whole, including the reason.
    try {
        backend->checkUsable();
        ADD_FAILURE() << "usable after cancel";
    } catch (const PagerError& error) {
        EXPECT_EQ(error, PagerError(PagerError::Cancelled{"generation stopped"}));
    }
    // Shutdown must still work after a cancel and leave no slot leased.
    residency->shutdown();
    EXPECT_EQ(residency->poolCensus().leased, 0);
}

TEST(RunExpertBackends, TwoThreadsBuildingOneLayerShareOneBackend) {
    const auto artifact = admittedArtifact();
    // Whether the two requests overlap depends on timing, so the race is tried eight times. Each
    // round needs a new residency, because layer 2 is built only once in each.
    for (int round = 0; round < 8; ++round) {
        const auto residency = Residency::create(*artifact, residencyConfiguration(0));
        // Each thread writes its own element, and both are read only after the joins, so the array
        // needs no lock.
        std::shared_ptr<PagedRoutedExpertBackend> seen[2];
        std::thread first([&] { seen[0] = residency->backend(2); });
        std::thread second([&] { seen[1] = residency->backend(2); });
        first.join();
        second.join();
        EXPECT_EQ(seen[0], seen[1]);
        // Equal pointers alone would not rule out a second backend that was built and thrown away;
        // the count does.
        EXPECT_EQ(residency->buildCount(), 1);
    }
}

// Shutdown may land before, between or after the builds, so the number of backends obtained is
// left open. What must hold in each case is that those obtained are unusable and new requests are
// refused.
TEST(RunExpertBackends, ShutdownDuringBuildsLeavesNothingRunning) {
    const auto artifact = admittedArtifact();
    const auto layerCount = static_cast<std::int64_t>(artifact->layers().size());
    for (int round = 0; round < 8; ++round) {
        const auto residency = Residency::create(*artifact, residencyConfiguration(0));
        std::vector<std::shared_ptr<PagedRoutedExpertBackend>> obtained;
        std::thread builder([&] {
            for (std::int64_t layer = 0; layer < layerCount; ++layer) {
                // An exception leaving a thread's function ends the whole process, so the expected
                // refusal is caught inside the thread and stops the loop.
                try {
                    obtained.push_back(residency->backend(layer));
                } catch (const PagerError&) {
                    break;
                }
            }
        });
        residency->shutdown();
        // The builder thread fills obtained without a lock, so it must be joined before the vector
        // is read.
        builder.join();
        // Whatever a build handed out before or during the shutdown is shut down with it.
        for (const auto& backend : obtained) {
            EXPECT_EQ(pagerConfigurationText([&] { backend->checkUsable(); }),
                      "routed-expert backend used after shutdown");
        }
        // Checked in each round, even when the builder finished all layers first and never met a
        // refusal.
        EXPECT_EQ(pagerConfigurationText([&] { (void)residency->backend(0); }), "expert residency used after shutdown");
    }
}

}  // namespace
}  // namespace corvane
