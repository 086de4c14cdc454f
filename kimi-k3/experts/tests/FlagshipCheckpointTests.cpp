#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "experts/resident/ResidentRoutedExpertBackend.hpp"
#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/ExpertReference.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace Layout = PublishedArtifactLayout;

// A seeded tiny K3 checkpoint with at least twelve experts of 1024 x 1024 projections, its published artifact (one expert per
// tile, slots in decimal-text order) admitted and loaded, and the checkpoint's own expert folder.
struct Checkpoint {
    TemporaryFolder folder{"corvane-flagship-checkpoint-"};
    k3generator::GeneratedTinyK3 generated = [this] {
        k3generator::TinyK3GeneratorOptions options =
            k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 3);
        options.config.numExperts = std::max<std::int64_t>(options.config.numExperts, 12);
        // Widths whose 512-row tiles fill whole 16 KiB scale pages, so that one expert fits a tile.
        options.config.routedExpertHiddenSize = 1024;
        options.config.moeIntermediateSize = 1024;
        return k3generator::generateTinyK3Checkpoint(folder.file("checkpoint"), options);
    }();
    std::vector<FlagshipLayerStreams> layers = [this] {
        const auto truth =
            PublishedArtifactWriter::write(PublishedArtifactContent::fromCheckpoint(generated.folder),
                                           folder.file("published"), PublishedArtifactWriter::Kind::plain);
        (void)Layout::validate(truth.root, folder.file("manifests"), std::nullopt, Layout::BlobReference::absolutePath,
                               std::nullopt);
        return Layout::loadLayerManifests(folder.file("manifests"), std::nullopt, nullptr,
                                          TileDigestPolicy::verifyEveryLoad());
    }();
    std::shared_ptr<const RoutedExpertContainers> experts =
        std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(generated.expertFolder()));
};

const Checkpoint& checkpoint() {
    static const Checkpoint instance;
    return instance;
}

TEST(FlagshipCheckpoint, ProjectionsEqualTheResidentBackendBitForBitAndTheFloat64Product) {
    const Checkpoint& c = checkpoint();
    ResidentRoutedExpertBackend resident(c.experts, 1);
    const std::int64_t experts = c.generated.options.config.numExperts;
    std::mt19937_64 random(17);
    std::uniform_int_distribution<std::int64_t> pick(0, experts - 1);
    std::uniform_real_distribution<float> value(-1, 1);
    std::int64_t checkedLayers = 0;
    for (const FlagshipLayerStreams& layer : c.layers) {
        if (layer.containers.empty()) continue;
        ++checkedLayers;
        EXPECT_EQ(layer.slot(10), 2) << "layer " << layer.layer;
        std::vector<std::vector<float>> variants;
        for (const FetchGranularity granularity : allFetchGranularities) {
            random.seed(17 + static_cast<std::uint64_t>(layer.layer));  // the same selections and inputs
            FlagshipRoutedExpertBackend::Configuration configuration;
            configuration.granularity = granularity;
            configuration.queueDepth = 2;
            configuration.readAhead = 2;
            FlagshipRoutedExpertBackend backend(c.layers, configuration);
            std::vector<float> all;
            for (const ExpertProjection projection : allExpertProjections) {
                const auto& entry = c.experts->container(layer.layer, projection);
                // Three tokens, three experts each, with repeats inside a token and across tokens.
                ExpertSelection selection(3);
                for (auto& row : selection) row = {pick(random), pick(random), 10};
                selection[2][1] = selection[2][0];
                std::vector<float> input(static_cast<std::size_t>(3 * entry.inFeatures()));
                for (float& v : input) v = value(random);
                const tensor::array x(input.data(), {3, static_cast<int>(entry.inFeatures())}, tensor::float32);
                const std::vector<float> streamed =
                    testing::floatValues(backend.runProjection(x, layer.layer, projection, selection));
                EXPECT_EQ(streamed, testing::floatValues(resident.runProjection(x, layer.layer, projection, selection)))
                    << "layer " << layer.layer << " " << text(projection);

                const std::vector<double> doubles(input.begin(), input.end());
                const testing::ReferenceProjection reference = testing::referenceProjection(
                    doubles, entry, selection, [&](std::int64_t tile) { return testing::readHostTile(entry, tile); });
                ASSERT_EQ(reference.values.size(), streamed.size());
                for (std::size_t i = 0; i < streamed.size(); ++i) {
                    const double bound = reference.magnitudes[i] * static_cast<double>(entry.inFeatures()) *
                                             std::numeric_limits<float>::epsilon() +
                                         1e-30;
                    ASSERT_NEAR(streamed[i], reference.values[i], bound) << "value " << i;
                }
                all.insert(all.end(), streamed.begin(), streamed.end());
            }
            EXPECT_EQ(backend.poolCensus().leased, 0);
            EXPECT_TRUE(backend.phaseMetrics().byteAccountingBalances());
            variants.push_back(std::move(all));
        }
        ASSERT_EQ(variants.size(), 2u);
        EXPECT_EQ(variants[0], variants[1]) << "per-tile and per-expert reads differ in layer " << layer.layer;
    }
    EXPECT_GT(checkedLayers, 0);
}

}  // namespace
}  // namespace corvane
