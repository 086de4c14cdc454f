// The plain Qwen checkpoint and its resident non-expert weights, over the seeded tiny checkpoint.
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "qwen4/checkpoint/QwenCheckpoint.hpp"
#include "qwen4/checkpoint/QwenResidentWeights.hpp"
#include "qwen4/checkpoint/testing/QwenTinyCheckpoint.hpp"
#include "tensor/ops/Reductions.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

// Exercises the checkpoint reader and the resident weights on real files, without a real model.
// Most tests read one seeded checkpoint obtained here through the artifact cache, and must leave
// its folder unchanged. Tests of malformed or partial input write their own one-shard folder with
// customCheckpoint() into a temporary directory. Failures are compared as whole messages:
// failureText() captures what was thrown, and the expected text is built with
// TinyK3Error::describe().
std::filesystem::path sharedCheckpoint() {
    return testing_support::cachedTestArtifact(
        {"qwen-tiny-checkpoint", "v2 seed=5"},
        [](const std::filesystem::path& folder) { qwen4testing::writeTinyQwenCheckpoint(folder.string(), 5); });
}

// Returns a marker when nothing is thrown, so a call that wrongly succeeds shows up as a text
// mismatch.
std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(accepted)";
}

std::string configText(const std::string& detail) { return TinyK3Error::describe(TinyK3Error::Configuration{detail}); }

// A one-shard checkpoint of the given tensors beside the tiny configuration.
std::string customCheckpoint(const TemporaryFolder& scratch, const std::vector<qwen4testing::SafetensorsEntry>& entries,
                             const Json& index) {
    const std::string folder = scratch.path();
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before a caller opens the folder.
    std::ofstream(folder + "/config.json") << qwen4testing::tinyQwenConfigDocument({}).dump();
    const auto bytes = qwen4testing::safetensorsBytes(entries);
    std::ofstream(folder + "/shard.safetensors", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(folder + "/model.safetensors.index.json") << index.dump();
    return folder;
}

qwen4testing::SafetensorsEntry entry(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                                     std::size_t elementBytes) {
    // Starting from the element size makes the product a byte count: {4, 4} with 4-byte elements
    // gives 64. The repeated 0x3C byte reads as a finite, non-zero number in F16, BF16 and F32
    // alike.
    std::size_t count = elementBytes;
    for (const auto axis : shape) count *= static_cast<std::size_t>(axis);
    return {name, dtype, shape, std::vector<std::uint8_t>(count, 0x3C)};
}

TEST(QwenCheckpointTest, OpensLazilyAndLoadsAffineTensors) {
    const auto checkpoint = QwenCheckpoint::open(sharedCheckpoint().string());
    // Opening reads the configuration and index only, and contains() just looks in the map, so no
    // shard is open until the first tensor is loaded.
    EXPECT_EQ(checkpoint->openShardCount(), 0u);
    EXPECT_FALSE(checkpoint->contains("absent"));
    EXPECT_EQ(checkpoint->openShardCount(), 0u);
    const AffineWeights head = checkpoint->affineWeights("lm_head", 32, 4, false);
    EXPECT_EQ(head.outFeatures(), 256);
    EXPECT_EQ(head.scales().dtype(), tensor::bfloat16);
    const AffineWeights experts = checkpoint->affineWeights("model.layers.1.mlp.switch_mlp.down_proj", 32, 4, true);
    EXPECT_EQ(experts.experts(), 4);
    // The head is a plain matrix, so asking for a stack must fail. The expected shape is three
    // axes of -1, and the actual one is 256 rows of 512 * 4 / 32 = 64 words.
    EXPECT_EQ(failureText([&] { (void)checkpoint->affineWeights("lm_head", 32, 4, true); }),
              TinyK3Error::describe(TinyK3Error::ShapeMismatch{"lm_head.weight", {-1, -1, -1}, {256, 64}}));
    // The switch affects loads made after it; `head`, loaded earlier, must keep its bfloat16
    // scales.
    checkpoint->setWidenQuantizationScales(true);
    EXPECT_EQ(checkpoint->affineWeights("lm_head", 32, 4, false).scales().dtype(), tensor::float32);
    EXPECT_EQ(head.scales().dtype(), tensor::bfloat16);
    EXPECT_EQ(failureText([&] { (void)checkpoint->tensorInfo("absent"); }),
              TinyK3Error::describe(TinyK3Error::MissingTensor{"absent"}));
}

TEST(QwenCheckpointTest, EmbeddingRowsAreTheDequantizedTableRows) {
    const auto checkpoint = QwenCheckpoint::open(sharedCheckpoint().string());
    // Unsorted ids with a repeat show that the rows follow the request, one per id, and are
    // neither sorted nor merged.
    tensor::array rows = checkpoint->embedding({9, 2, 9});
    rows.eval();
    ASSERT_EQ(rows.shape(), (tensor::Shape{3, 512}));
    tensor::array table = checkpoint->affineWeights("model.embed_tokens", 32, 4, false).dequantized(tensor::float32);
    table.eval();
    const float* r = rows.data<float>();
    const float* t = table.data<float>();
    for (int i = 0; i < 512; ++i) {
        // Exact equality is intended: picking rows and then dequantising must give the same floats
        // as dequantising the whole table.
        EXPECT_EQ(r[i], t[9 * 512 + i]);
        EXPECT_EQ(r[512 + i], t[2 * 512 + i]);
        EXPECT_EQ(r[1024 + i], r[i]);
    }
    // With 256 rows the last valid id is 255, so this is the first one outside.
    EXPECT_EQ(failureText([&] { (void)checkpoint->embedding({256}); }),
              configText("token 256 is outside the 256-row embedding"));
}

TEST(QwenCheckpointTest, OneShardOpensOnceUnderConcurrentFirstUse) {
    const auto checkpoint = QwenCheckpoint::open(sharedCheckpoint().string());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // All four threads want the same tensor and so race to open the same shard. They are
        // joined before the count is read and before `checkpoint`, captured by reference, goes
        // away.
        threads.emplace_back([&] { (void)checkpoint->tensor("model.layers.1.input_layernorm.weight"); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(checkpoint->openShardCount(), 1u);
}

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits or underscores.
struct IndexCase {
    const char* name;
    Json index;
};

class QwenCheckpointIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(QwenCheckpointIndexTest, RefusesAnIndexWithoutAWeightMap) {
    TemporaryFolder scratch("qwen-index-");
    // No tensors are needed, because the index is refused while the checkpoint is being opened.
    const std::string folder = customCheckpoint(scratch, {}, GetParam().index);
    EXPECT_EQ(failureText([&] { (void)QwenCheckpoint::open(folder); }),
              configText(folder + "/model.safetensors.index.json has no 'weight_map'"));
}

// A map that is absent, of the wrong type, or holding a non-string value, and an index that is no
// object at all, must all give the same message.
INSTANTIATE_TEST_SUITE_P(Cases, QwenCheckpointIndexTest,
                         ::testing::Values(IndexCase{"Missing", Json{{"metadata", Json::object()}}},
                                           IndexCase{"NotObject", Json{{"weight_map", Json::array()}}},
                                           IndexCase{"NonStringValue", Json{{"weight_map", {{"a", 3}}}}},
                                           IndexCase{"TopLevelArray", Json::array()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QwenCheckpointTest, RefusesStoredFormsItCannotRead) {
    TemporaryFolder scratch("qwen-forms-");
    // Four words of 4-bit codes hold 32 columns, which is one group of 32, hence the {4, 1} scales
    // and biases. Only the element types differ: "mixed" pairs F16 with BF16, while "wide" uses
    // F32 for both.
    const std::vector<qwen4testing::SafetensorsEntry> entries{
        entry("mixed.weight", "U32", {4, 4}, 4),  entry("mixed.scales", "F16", {4, 1}, 2),
        entry("mixed.biases", "BF16", {4, 1}, 2), entry("wide.weight", "U32", {4, 4}, 4),
        entry("wide.scales", "F32", {4, 1}, 4),   entry("wide.biases", "F32", {4, 1}, 4)};
    Json map = Json::object();
    for (const auto& e : entries) map[e.name] = "shard.safetensors";
    // The index opens with this entry in it; the refusal comes when the tensor is requested and
    // its shard name is examined.
    map["escape.weight"] = "../shard.safetensors";
    const auto checkpoint = QwenCheckpoint::open(customCheckpoint(scratch, entries, Json{{"weight_map", map}}));
    EXPECT_EQ(failureText([&] { (void)checkpoint->affineWeights("mixed", 32, 4, false); }),
              configText("mixed: scales are F16 but biases are BF16"));
    // Scales stored as float32 load as float32 although widening was never switched on.
    const AffineWeights wide = checkpoint->affineWeights("wide", 32, 4, false);
    EXPECT_EQ(wide.scales().dtype(), tensor::float32);
    EXPECT_EQ(wide.scales().shape(), (tensor::Shape{4, 1}));
    EXPECT_EQ(failureText([&] { (void)checkpoint->tensor("escape.weight"); }),
              configText("tensor escape.weight names shard '../shard.safetensors', which is not a file name inside "
                         "the checkpoint folder"));
}

TEST(QwenResidentWeightsTest, LayersStayResidentAndTheCountAddsUp) {
    QwenResidentWeights weights(sharedCheckpoint().string());
    // Layers count from zero, so 2 is the first index past the end of a two-layer model.
    EXPECT_EQ(failureText([&] { (void)weights.layerWeights(2); }), configText("layer 2 requested but the model has 2"));
    EXPECT_EQ(failureText([&] { (void)weights.layerWeights(-1); }),
              configText("layer -1 requested but the model has 2"));
    const QwenLayerWeights first = weights.layerWeights(0);
    // Equal array ids show that the second call returned the kept array and did not read it again.
    EXPECT_EQ(weights.layerWeights(0).queryProj.packed().id(), first.queryProj.packed().id());
    EXPECT_EQ(first.router.bits(), 8);
    const std::uint64_t total = weights.residentNonExpertBytes();
    const AffineWeights embedding = weights.checkpoint().affineWeights("model.embed_tokens", 32, 4, false);
    // Adds the parts up separately. The embedding is loaded here because the resident weights
    // count it without keeping it.
    const std::uint64_t expected = first.byteCount() + weights.layerWeights(1).byteCount() +
                                   affineByteCount(weights.lmHead()) + affineByteCount(embedding) +
                                   4 * weights.finalNorm().size();
    EXPECT_EQ(total, expected);
}

TEST(QwenResidentWeightsTest, ByteCountsUseTheScalesElementSize) {
    const auto checkpoint = QwenCheckpoint::open(sharedCheckpoint().string());
    const AffineWeights stored = checkpoint->affineWeights("lm_head", 32, 4, false);
    checkpoint->setWidenQuantizationScales(true);
    const AffineWeights widened = checkpoint->affineWeights("lm_head", 32, 4, false);
    const std::uint64_t scaleElements = stored.scales().size() + stored.biases().size();
    // Widening leaves the packed words alone and doubles the cost of a scale or bias from 2 to 4
    // bytes.
    EXPECT_EQ(affineByteCount(stored), 4 * stored.packed().size() + 2 * scaleElements);
    EXPECT_EQ(affineByteCount(widened), 4 * stored.packed().size() + 4 * scaleElements);
}

TEST(QwenResidentWeightsTest, AHeadlessCheckpointFailsTheHeadOnly) {
    TemporaryFolder scratch("qwen-headless-");
    // The configuration still describes a full model, but the index lists just the final norm.
    // Opening succeeds because a missing tensor is reported only when it is asked for.
    const auto checkpoint =
        QwenCheckpoint::open(customCheckpoint(scratch, {entry("model.norm.weight", "F32", {512}, 4)},
                                              Json{{"weight_map", {{"model.norm.weight", "shard.safetensors"}}}}));
    QwenResidentWeights weights(checkpoint);
    EXPECT_EQ(weights.finalNorm().size(), 512u);
    EXPECT_EQ(failureText([&] { (void)weights.lmHead(); }),
              TinyK3Error::describe(TinyK3Error::MissingTensor{"lm_head.weight"}));
}

}  // namespace
}  // namespace corvane
