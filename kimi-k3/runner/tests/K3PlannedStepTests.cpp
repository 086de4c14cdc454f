// K3's one-token step over a published artifact and its flagship backend: one-position forwards run
// as recorded stages replayed at every later token, with the routed halves from the tiles in place,
// give the ordinary forward's logits bit for bit at every pass (prompt, first and later decode
// tokens, KDA and MLA layers, a dense layer, block boundaries, the latent cache's storage grown);
// after the first decode token nothing is recorded again, no replay falls back, the graph built per
// token is a fraction of the ordinary forward's, and the arena stays within what the stated budget
// prices for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "array-bridge/testing/ReadHeldByQueuedWork.hpp"
#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/K3ReadArenaPlan.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/core/Device.hpp"
#include "tensor/core/Scheduler.hpp"

namespace corvane {
namespace {

struct PlannedModel {
    TemporaryFolder folder{"corvane-k3-planned-"};
    k3generator::PublishedTinyK3 published = k3generator::generatePublishedTinyK3(
        folder.file("checkpoint"), k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 3),
        k3generator::PublishedArtifactKinds::plain);
    TinyK3Config config = TinyK3Config::fromDirectory(published.checkpoint.folder);
    std::string manifests = [this] {
        const std::string path = folder.file("manifests");
        std::filesystem::create_directories(path);
        (void)PublishedArtifactLayout::validate(published.plain->root, path, config,
                                                PublishedArtifactLayout::BlobReference::absolutePath, std::nullopt);
        return path;
    }();
};

const PlannedModel& plannedModel() {
    static const PlannedModel model;
    return model;
}

// Every pass's logits bits, and the model's step after the run.
struct Generation {
    std::vector<std::vector<std::uint32_t>> logits;
    std::vector<StepTokenCounts> counts;
    std::size_t arenaBytes = 0;
    std::size_t plans = 0;
    std::size_t fallbacks = 0;
    TinyK3Config config;
};

// The planned model's source, with one pipeline for the dense and the routed reads, priced as a
// run prices it.
std::unique_ptr<ArtifactWeightSource> openPlannedSource() {
    const PlannedModel& m = plannedModel();
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = m.manifests;
    opening.globalsDirectory = m.published.plain->globalDirectory;
    opening.globalFiles = ArtifactWeightSource::GlobalFiles::standard(m.published.plain->globalDirectory, false);
    opening.config = m.config;
    opening.makePipeline = [&](const std::vector<FlagshipLayerStreams>& streams) {
        return std::make_shared<ReadPipeline>(
            K3ReadArenaPlan::of(streams, ExpertFetchGranularity::perExpert, m.config.numExpertsPerToken)
                .pipelineConfiguration(3, false));
    };
    return ArtifactWeightSource::open(opening);
}

Generation generate(bool planned, std::int64_t tokens) {
    const PlannedModel& m = plannedModel();
    auto source = openPlannedSource();
    FlagshipRoutedExpertBackend::Configuration configuration;
    configuration.expertsPerDispatch = 2;
    FlagshipRoutedExpertBackend backend(source->streams(), configuration, source->pipeline(), source->readOrder());
    K3Model model(source->config(), *source, backend);
    model.captureDiagnosticTensors = false;
    model.planSteps = planned;
    Generation g;
    g.config = source->config();
    TinyK3State state;
    std::vector<std::int64_t> feed = m.published.checkpoint.options.probePrompt;
    for (std::int64_t pass = 0; pass < tokens; ++pass) {
        model.step().beginToken();
        const TinyK3Capture capture = model.forward(feed, state);
        g.counts.push_back(model.step().endToken());
        std::vector<std::uint32_t> bits(capture.logits.size());
        std::memcpy(bits.data(), capture.logits.data(), bits.size() * sizeof(float));
        g.logits.push_back(std::move(bits));
        feed = {capture.greedyTokenId};
    }
    g.arenaBytes = model.step().arenaBytes();
    g.plans = model.step().planCount();
    g.fallbacks = model.step().fallbackCount();
    return g;
}

TEST(K3PlannedStep, GivesTheOrdinaryForwardsLogitsBitForBitAtEveryPass) {
    // Past the 64 rows the latent cache's first storage holds beyond the prompt, so that later
    // passes read rows copied into grown storage.
    constexpr std::int64_t tokens = 72;
    const Generation ordinary = generate(false, tokens);
    const Generation planned = generate(true, tokens);
    ASSERT_EQ(planned.logits.size(), ordinary.logits.size());
    for (std::size_t pass = 0; pass < ordinary.logits.size(); ++pass) {
        EXPECT_EQ(planned.logits[pass], ordinary.logits[pass]) << "pass " << pass;
    }
    EXPECT_EQ(planned.fallbacks, 0u);
    EXPECT_GT(planned.plans, 0u);
    EXPECT_GT(planned.arenaBytes, 0u);
    EXPECT_LE(planned.arenaBytes, K3StatedRunBudget::stepArenaBytes(planned.config));
}

TEST(K3PlannedStep, LaterTokensReplayWhatTheFirstDecodeTokenRecorded) {
    constexpr std::int64_t tokens = 5;
    const Generation ordinary = generate(false, tokens);
    const Generation planned = generate(true, tokens);
    for (std::size_t pass = 2; pass < planned.counts.size(); ++pass) {
        SCOPED_TRACE(pass);
        const StepTokenCounts& c = planned.counts[pass];
        EXPECT_GT(c.replays, 0u);
        EXPECT_GT(c.replayedOperations, c.operations);
        // The graph still built per token (the MLA halves, routing's weights, the head) is a
        // fraction of the ordinary forward's.
        EXPECT_LT(c.operations, ordinary.counts[pass].operations / 3);
        EXPECT_LT(c.evaluations, ordinary.counts[pass].evaluations);
        EXPECT_LT(c.bufferAllocations, ordinary.counts[pass].bufferAllocations);
        EXPECT_GT(c.expertKernelCalls, 0);
        // Nothing new is recorded after the first decode token: the same stages, the same nodes.
        EXPECT_EQ(c.replays, planned.counts[2].replays);
        EXPECT_EQ(c.replayedOperations, planned.counts[2].replayedOperations);
    }
}

TEST(K3PlannedStep, AFailedPassReturnsOnlyOnceTheWorkItQueuedHasLetGoOfItsReads) {
    const PlannedModel& m = plannedModel();
    auto source = openPlannedSource();
    const std::shared_ptr<ReadPipeline> pipeline = source->pipeline();
    FlagshipRoutedExpertBackend backend(source->streams(), {}, source->pipeline(), source->readOrder());
    K3Model model(source->config(), *source, backend);
    model.captureDiagnosticTensors = false;
    const tensor::Stream stream = tensor::to_stream({});
    // Work still queued at the failure holds a read, as a layer's weights over their reads do.
    model.onLayerCompleted = [&](std::int64_t layer, double) {
        if (layer != 1) return;
        testing_support::holdAReadOnQueuedWork(*pipeline, stream);
        throw std::runtime_error("stop");
    };
    TinyK3State state;
    EXPECT_THROW((void)model.forward(m.published.checkpoint.options.probePrompt, state), std::runtime_error);
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
    tensor::synchronize(stream);
}

}  // namespace
}  // namespace corvane
