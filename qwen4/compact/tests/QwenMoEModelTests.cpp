// The compact Qwen MoE model against the float64 reference, over resident and streamed experts,
// with its router's tie and NaN order and its refusals.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"
#include "qwen4/compact/QwenMoEModel.hpp"
#include "qwen4/experts/QwenResidentExpertBackend.hpp"
#include "qwen4/experts/QwenStreamedExpertBackend.hpp"
#include "qwen4/experts/testing/QwenTinyExpertContainers.hpp"
#include "qwen4/reference/QwenReference.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {
namespace {

// The seed 5 stands in the key strings and again in the writer call, so changing one means
// changing the other; the float64 reference and the model under test both open the folder returned
// here.
std::filesystem::path modelCheckpoint() {
    return testing_support::cachedTestArtifact(
        {"qwen-tiny-checkpoint", "v2 seed=5"},
        [](const std::filesystem::path& folder) { qwen4testing::writeTinyQwenCheckpoint(folder.string(), 5); });
}

// The containers are written from the folder modelCheckpoint() returns, so streamed experts and
// resident ones come from the same weights; only then can their results be compared. The shuffle
// seed 9 is likewise repeated in the key and in the call.
std::filesystem::path modelExperts() {
    const auto checkpoint = modelCheckpoint();
    return testing_support::cachedTestArtifact({"qwen-tiny-expert-containers", "v2 checkpoint seed=5 shuffle seed=9"},
                                               [&](const std::filesystem::path& folder) {
                                                   qwen4testing::writeExpertContainers(checkpoint.string(),
                                                                                       folder.string(), 9);
                                               });
}

// Casting to float32 first makes the data<float>() pointer match the element type, and eval()
// comes before that pointer is read. The values are copied into a vector, so the result outlives
// the local array.
std::vector<float> floats(tensor::array array) {
    array = tensor::astype(array, tensor::float32);
    array.eval();
    return std::vector<float>(array.data<float>(), array.data<float>() + array.size());
}

const std::vector<std::int64_t> prompt{11, 200, 7, 93, 42};

TEST(QwenMoEModelTest, LogitsAndGreedyIdsFollowTheFloat64Reference) {
    const auto checkpoint = QwenCheckpoint::open(modelCheckpoint().string());
    QwenMoEModel model(std::make_shared<QwenResidentWeights>(checkpoint),
                       std::make_shared<QwenResidentExpertBackend>(checkpoint, 2, 2));
    const qwenreference::QwenReferenceModel reference(modelCheckpoint().string());
    const std::vector<float> logits = floats(model.lastLogits(prompt));
    const std::vector<double> expected = reference.lastLogits(prompt);
    // A fatal check, because the loop below indexes expected by the positions of logits and would
    // run past its end if the sizes differed.
    ASSERT_EQ(logits.size(), expected.size());
    double largest = 0;
    for (const double value : expected) largest = std::max(largest, std::abs(value));
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // The allowance scales with the largest reference logit: a largest magnitude of 10 allows
        // 0.52. The constant 0.02 keeps it above zero when all the logits are tiny. A NaN logit
        // fails, since no comparison with it holds.
        EXPECT_NEAR(logits[i], expected[i], 0.05 * largest + 0.02) << i;
    }
    // Emptying the caches after lastLogits lets the byte count be checked at zero, and the greedy
    // run then starts with no keys or values left over.
    model.resetCaches();
    EXPECT_EQ(model.kvCacheBytes(), 0u);
    EXPECT_EQ(model.greedyTokens(prompt, 8), reference.greedyTokens(prompt, 8));
}

// The two backends are compared by the ids of three greedy steps, so small differences in the
// logits pass as long as the same token wins.
TEST(QwenMoEModelTest, StreamedAndResidentExpertsGiveTheSameLogits) {
    const auto checkpoint = QwenCheckpoint::open(modelCheckpoint().string());
    QwenMoEModel resident(std::make_shared<QwenResidentWeights>(checkpoint),
                          std::make_shared<QwenResidentExpertBackend>(checkpoint, 2, 1));
    QwenStreamedExpertBackend::Configuration configuration;
    // A budget of 6 is small on purpose of the later check: after the run, keptTiles() may not
    // exceed this same number.
    configuration.cacheBudgetExperts = 6;
    configuration.queueDepth = 2;
    configuration.readAhead = 1;
    configuration.cachePolicy = CachePolicy::leastRecentlyUsed();
    configuration.prefetchScope = QwenStreamedExpertBackend::PrefetchScope::layer;
    auto backend = std::make_shared<QwenStreamedExpertBackend>(QwenExpertContainers::load(modelExperts().string()),
                                                               checkpoint->config(), configuration);
    QwenMoEModel streamed(std::make_shared<QwenResidentWeights>(checkpoint), backend);
    // Has to be set before the run, because the capture and router checks below read what that run
    // recorded. The resident model leaves it off.
    streamed.capturing = true;
    EXPECT_EQ(streamed.greedyTokens(prompt, 3), resident.greedyTokens(prompt, 3));
    EXPECT_LE(backend->keptTiles(), static_cast<std::size_t>(configuration.cacheBudgetExperts));
    EXPECT_TRUE(streamed.captures().contains("decode_layer00_output"));
    EXPECT_TRUE(streamed.captures().contains("decode2_logits_last"));
    EXPECT_TRUE(streamed.routerIds().contains("layer01"));
    EXPECT_GT(streamed.kvCacheBytes(), 0u);
}

// With k = 2, the first row's logits 1, 3, 3, 0 tie at indices 1 and 2, so index 2 comes first.
// The next best logit is 1, which leaves a margin above zero.
TEST(QwenMoEModelTest, RouterOrdersTiesToTheHigherIndexAndNaNLast) {
    QwenMoEConfig config;
    config.numExpertsPerToken = 2;
    config.normTopKProb = false;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> logits{1.0f, 3.0f, 3.0f, 0.0f, nan, 0.5f, 0.5f, 2.0f};
    const auto selection = QwenRouter::select(tensor::array(logits.data(), {2, 4}), config);
    EXPECT_EQ(selection.ids[0], (std::vector<std::int64_t>{2, 1}));
    EXPECT_GT(selection.relativeMargins[0], 0.0);
    // A NaN logit makes the whole row NaN: every entry ties, so the higher indices come first.
    EXPECT_EQ(selection.ids[1], (std::vector<std::int64_t>{3, 2}));
    // Greedy choice breaks ties the other way from the router: in 1, 5, 5, 2 the lower index 1
    // wins. The temporary vector lives until the end of the full expression, so its data pointer
    // holds during the call.
    EXPECT_EQ(QwenMoEModel::greedyToken(tensor::array(std::vector<float>{1, 5, 5, 2}.data(), {4})), 1);
}

TEST(QwenMoEModelTest, Refusals) {
    const auto checkpoint = QwenCheckpoint::open(modelCheckpoint().string());
    QwenMoEModel model(std::make_shared<QwenResidentWeights>(checkpoint),
                       std::make_shared<QwenResidentExpertBackend>(checkpoint, 1, 1));
    EXPECT_THROW((void)model.hidden({}), TinyK3Error);

    // Serves the real tiny weights but passes the config through change, so a test can present one
    // altered field. change must be set before config() is called on it, since calling an empty
    // std::function throws std::bad_function_call instead of the expected error.
    struct BadSource : QwenResidentWeights {
        using QwenResidentWeights::QwenResidentWeights;
        std::function<void(QwenMoEConfig&)> change;
        QwenMoEConfig config() const override {
            QwenMoEConfig c = QwenResidentWeights::config();
            change(c);
            return c;
        }
    };
    // One change for each constructor refusal, with k tried at both ends: 0 and the expert count
    // itself. Three key/value heads are refused only while the tiny checkpoint's attention head
    // count is not a multiple of 3.
    const std::vector<std::function<void(QwenMoEConfig&)>> changes{
        [](QwenMoEConfig& c) { c.numHiddenLayers = 0; }, [](QwenMoEConfig& c) { c.numExpertsPerToken = 0; },
        [](QwenMoEConfig& c) { c.numExpertsPerToken = c.numExperts; },
        [](QwenMoEConfig& c) { c.numKeyValueHeads = 3; }};
    for (const auto& change : changes) {
        auto source = std::make_shared<BadSource>(checkpoint);
        source->change = change;
        EXPECT_THROW(QwenMoEModel(source, std::make_shared<QwenResidentExpertBackend>(checkpoint, 1, 1)), TinyK3Error);
    }
    // A dense layer is not refused at construction, which must succeed here; the error is expected
    // from the first pass.
    auto dense = std::make_shared<BadSource>(checkpoint);
    dense->change = [](QwenMoEConfig& c) { c.mlpOnlyLayers = {1}; };
    QwenMoEModel denseModel(dense, std::make_shared<QwenResidentExpertBackend>(checkpoint, 1, 1));
    // Caught by hand instead of with EXPECT_THROW so that the full message can be compared;
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        (void)denseModel.hidden({1, 2});
        ADD_FAILURE() << "a dense layer was routed";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  TinyK3Error::describe(TinyK3Error::Configuration{
                      "layer 1 is dense in this config; this adapter implements the sparse path only and will not "
                      "silently route a dense layer"}));
    }
}

}  // namespace
}  // namespace corvane
