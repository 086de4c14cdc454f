/*
 * Checks the flagship routed-expert backend, which reads experts from a published tiny K3
 * artifact, against references computed from the checkpoint that artifact was made from. Both
 * tests draw on one shared fixture that admits the artifact, loads its layer streams and opens the
 * checkpoint's expert containers. The first test compares single projections: bit for bit with a
 * resident backend, within a rounding bound with a float64 product, and per-tile with per-expert
 * reads. The second decodes greedily with two whole models and compares token ids, router choices
 * and logits. Both end by checking that the pipeline holds no bytes and the byte accounts balance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "experts/testing/ArrayValues.hpp"
#include "experts/testing/ExpertReference.hpp"
#include "experts/testing/ResidentRoutedExpertBackend.hpp"
#include "experts/testing/TileProjection.hpp"
#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/artifacts/PublishedArtifactValidation.hpp"
#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"
#include "kimi-k3/experts/testing/ExpertPhaseMetricsChecks.hpp"
#include "kimi-k3/forward/K3Model.hpp"
#include "kimi-k3/forward/testing/K3GreedyGeneration.hpp"
#include "kimi-k3/forward/testing/TinyK3Weights.hpp"
#include "kimi-k3/generator/PublishedArtifactWriter.hpp"
#include "kimi-k3/generator/TinyK3CheckpointGenerator.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace Layout = PublishedArtifactLayout;

// A seeded tiny K3 checkpoint with at least twelve experts of 1024 x 1024 projections, its plain published artifact (one
// expert per tile, slots in decimal-text order) admitted and loaded, and the checkpoint's own expert folder.
// The checkpoint and its published artifact are generated once per build tree and only read.
struct Checkpoint {
    // Members initialise in declaration order, and the initialiser of the layers below writes into
    // this folder, so it has to come first.
    TemporaryFolder folder{"corvane-flagship-checkpoint-"};
    // The two references that follow are taken through this member, so it must be declared before
    // them and live as long as they do.
    k3generator::PublishedTinyK3 published = k3generator::cachedTwelveExpertTinyK3();
    const k3generator::GeneratedTinyK3& generated = published.checkpoint;
    const PublishedArtifactWriter::ArtifactTruth& truth = *published.plain;
    // Admission has to run before loading: it fills the manifests folder that the load then reads,
    // and that the model test opens again as its layers directory. Its return value is not needed
    // here.
    std::vector<FlagshipLayerStreams> layers = [this] {
        (void)Layout::validate(truth.root, folder.file("manifests"), std::nullopt, Layout::BlobReference::absolutePath,
                               std::nullopt);
        // The null pointer stands where the coded fixture of the published-artifact tests passes
        // its decode resources; this artifact is plain and is loaded without them.
        return Layout::loadLayerManifests(folder.file("manifests"), std::nullopt, nullptr,
                                          TileDigestPolicy::verifyEveryLoad());
    }();
    // Held by shared pointer because the resident backends of both tests take it, and the first
    // test also looks containers up in it directly.
    std::shared_ptr<const RoutedExpertContainers> experts =
        std::make_shared<const RoutedExpertContainers>(RoutedExpertContainers::load(generated.expertFolder()));
};

// The instance is built on the first call, by whichever test runs first, and is handed out const
// so that one test cannot change the input of the other.
const Checkpoint& checkpoint() {
    static const Checkpoint instance;
    return instance;
}

// Runs each expert layer once per granularity over identical inputs. Each run is checked against
// the resident backend and the float64 product, and the two runs are then compared with each
// other.
TEST(FlagshipCheckpoint, ProjectionsEqualTheResidentBackendBitForBitAndTheFloat64Product) {
    const Checkpoint& c = checkpoint();
    ResidentRoutedExpertBackend resident(c.experts, 1);
    const std::int64_t experts = c.generated.options.config.numExperts;
    std::mt19937_64 random(17);
    std::uniform_int_distribution<std::int64_t> pick(0, experts - 1);
    std::uniform_real_distribution<float> value(-1, 1);
    // Counts the layers that were really compared. Layers without containers are skipped, so
    // without the check at the end a model of dense layers alone would pass untested.
    std::int64_t checkedLayers = 0;
    for (const FlagshipLayerStreams& layer : c.layers) {
        if (layer.containers.empty()) continue;
        ++checkedLayers;
        // Slots follow the decimal text of the expert number: "0", "1", "10", so expert 10 sits in
        // slot 2 and not in slot 10. A backend that used the expert number as the slot would read
        // another expert's tiles.
        EXPECT_EQ(layer.slot(10), 2) << "layer " << layer.layer;
        std::vector<std::vector<float>> variants;
        for (const ExpertFetchGranularity granularity :
             {ExpertFetchGranularity::perTile, ExpertFetchGranularity::perExpert}) {
            // Reseeding for each granularity is what makes the final comparison of the variants
            // meaningful; otherwise the second run would go on in the random sequence and get
            // other data. Layer 1, for example, starts from seed 18 both times.
            random.seed(17 + static_cast<std::uint64_t>(layer.layer));  // the same selections and inputs
            FlagshipRoutedExpertBackend::Configuration configuration;
            configuration.granularity = granularity;
            configuration.readAhead = 2;
            FlagshipRoutedExpertBackend backend(c.layers, configuration,
                                                testing::expertReadPipeline(c.layers, granularity));
            std::vector<float> all;
            for (const ExpertProjection projection : allExpertProjections) {
                const auto& entry = c.experts->container(layer.layer, projection);
                // Three tokens, three experts each, with repeats inside a token and across tokens.
                ExpertSelection selection(3);
                // Expert 10 is in each row so that the slot order matters for each token. The
                // picks in a braced list are evaluated left to right, which keeps the drawn
                // sequence fixed.
                for (auto& row : selection) row = {pick(random), pick(random), 10};
                // Forces a repeat within the last token, whatever numbers were drawn.
                selection[2][1] = selection[2][0];
                std::vector<float> input(static_cast<std::size_t>(3 * entry.inFeatures()));
                for (float& v : input) v = value(random);
                const tensor::array x(input.data(), {3, static_cast<int>(entry.inFeatures())}, tensor::float32);
                const std::vector<float> streamed =
                    testing::floatValues(testing::projectionFromTiles(backend, x, layer.layer, projection, selection));
                // Plain float equality without a tolerance: a single differing rounding step in
                // the streamed product fails here.
                EXPECT_EQ(streamed, testing::floatValues(resident.runProjection(x, layer.layer, projection, selection)))
                    << "layer " << layer.layer << " " << text(projection);

                const std::vector<double> doubles(input.begin(), input.end());
                const testing::ReferenceProjection reference = testing::referenceProjection(
                    doubles, entry, selection, [&](std::int64_t tile) { return testing::readHostTile(entry, tile); });
                // The loop below indexes the reference by the streamed positions, so unequal sizes
                // must end the test first.
                ASSERT_EQ(reference.values.size(), streamed.size());
                for (std::size_t i = 0; i < streamed.size(); ++i) {
                    // The tolerance grows with the magnitude and with the number of summed terms.
                    // For 1024 inputs the factor is 2^10 * 2^-23 = 2^-13, about 0.00012 of the
                    // magnitude. The added 1e-30 keeps the bound above zero where the magnitude is
                    // zero.
                    const double bound = reference.magnitudes[i] * static_cast<double>(entry.inFeatures()) *
                                             std::numeric_limits<float>::epsilon() +
                                         1e-30;
                    ASSERT_NEAR(streamed[i], reference.values[i], bound) << "value " << i;
                }
                all.insert(all.end(), streamed.begin(), streamed.end());
            }
            // Read while the backend still exists, so a zero here comes from the gathers giving
            // their room back and not from teardown.
            EXPECT_EQ(backend.pipeline()->counters().heldBytes, 0);
            EXPECT_TRUE(byteAccountingBalances(backend.phaseMetrics()));
            variants.push_back(std::move(all));
        }
        ASSERT_EQ(variants.size(), 2u);
        // Index 0 is the per-tile run and index 1 the per-expert run, in the order of the
        // granularity loop.
        EXPECT_EQ(variants[0], variants[1]) << "per-tile and per-expert reads differ in layer " << layer.layer;
    }
    EXPECT_GT(checkedLayers, 0);
}

// The streamed path of the tiny model: K3Model over the published artifact's weight source with the
// flagship backend decodes what the same model over the checkpoint with resident experts decodes.
TEST(FlagshipCheckpoint, TheModelOverTheArtifactAndThisBackendAgreesWithTheCheckpointReference) {
    // Decodes the same prompt with both models, the checkpoint one first, and compares the
    // captures step by step.
    const Checkpoint& c = checkpoint();
    // One configuration serves both models, so a difference in the results cannot come from
    // differing settings.
    const TinyK3Config config = TinyK3Config::fromDirectory(c.generated.folder);
    const std::vector<std::int64_t> prompt = c.generated.options.probePrompt;
    ASSERT_FALSE(prompt.empty());
    const std::int64_t steps = 4;

    TinyK3Weights checkpointWeights(c.generated.folder, config);
    ResidentRoutedExpertBackend resident(c.experts, 1);
    K3Model reference(config, checkpointWeights, resident);
    const auto [referenceCaptures, referenceIds] = generateGreedy(reference, prompt, steps);

    // Points the source at the manifests the fixture admitted and at the global tensors the writer
    // produced. The opening is moved into the call below and must not be used after it.
    ArtifactWeightSource::Opening opening;
    opening.layersDirectory = c.folder.file("manifests");
    opening.globalsDirectory = c.truth.globalDirectory;
    opening.config = config;
    const std::unique_ptr<ArtifactWeightSource> source = ArtifactWeightSource::open(std::move(opening));
    FlagshipRoutedExpertBackend::Configuration configuration;
    configuration.granularity = ExpertFetchGranularity::perExpert;
    configuration.readAhead = 2;
    configuration.expertsPerDispatch = config.numExpertsPerToken;
    // The backend reads through the source's pipeline with it, as a run does.
    FlagshipRoutedExpertBackend backend(c.layers, configuration,
                                        testing::expertReadPipeline(c.layers, configuration.granularity));
    K3Model streamed(config, *source, backend);
    const auto [streamedCaptures, streamedIds] = generateGreedy(streamed, prompt, steps);

    // The chosen tokens must match exactly; the tolerance further down applies to the logits
    // alone.
    EXPECT_EQ(streamedIds, referenceIds);
    ASSERT_EQ(streamedCaptures.size(), referenceCaptures.size());
    for (std::size_t step = 0; step < streamedCaptures.size(); ++step) {
        EXPECT_EQ(streamedCaptures[step].routerTopKIds, referenceCaptures[step].routerTopKIds) << "step " << step;
        const auto& got = streamedCaptures[step].logits;
        const auto& want = referenceCaptures[step].logits;
        ASSERT_EQ(got.size(), want.size());
        // Largest absolute reference logit of this step, which sets the size of the allowed
        // difference.
        double scale = 0;
        for (const float v : want) scale = std::max(scale, std::fabs(static_cast<double>(v)));
        // The published artifact keeps the checkpoint's MXFP4 dense tensors as their exact BF16 values,
        // which the weight source multiplies in BF16: the logits agree to one BF16 step (2^-8) of the
        // largest, while the routed experts themselves are the same bits (the test above).
        for (std::size_t i = 0; i < got.size(); ++i) {
            // With a largest logit of 20 the bound is 20 / 256 = 0.078125. The floor of 1.0 keeps
            // it from falling below 2^-8 when the logits are small.
            EXPECT_NEAR(got[i], want[i], 0x1p-8 * std::max(scale, 1.0)) << "step " << step << " logit " << i;
        }
    }
    const ExpertPhaseMetrics metrics = backend.phaseMetrics();
    // Shows that the model really sent its experts through this backend; with no gathers the
    // account checks below would have nothing to test.
    EXPECT_GT(metrics.gatherCallCount, 0);
    EXPECT_TRUE(byteAccountingBalances(metrics));
    EXPECT_TRUE(perLayerMatchesTotals(metrics));
    EXPECT_EQ(backend.pipeline()->counters().heldBytes, 0);
}

}  // namespace
}  // namespace corvane
