/*
 * Writes tiny safetensors files by hand for a model without layers and loads them through
 * TinyK3Weights. Tensors are held in memory as raw bytes with a type and shape, then serialised
 * into a temporary folder by writeCheckpoint. One test loads the intact set and checks the decoded
 * values, the row selection and the refusal of layer requests. The parameterised test damages the
 * same set before writing it and expects the constructor to throw with an exact message. The
 * damage functions address tensors by position, so they depend on the order in
 * layerlessCheckpoint.
 */
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kimi-k3/forward/testing/TinyK3Weights.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// Nothing checks the bytes against the type and shape; whoever builds or changes an entry has to
// keep the three in step.
struct StoredTensor {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string bytes;
};

std::string floats(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Takes raw 16-bit patterns, not numbers, so it serves both BF16 and F16. The entry's dtype
// decides how they are read.
std::string halves(const std::vector<std::uint16_t>& values) {
    std::string out(values.size() * 2, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// A safetensors file is an 8-byte header length, the JSON header and then the tensor data. The
// length is copied in host byte order, which matches the format on little-endian machines.
void writeCheckpoint(const std::string& folder, const std::vector<StoredTensor>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& t : tensors) {
        // Offsets count from the start of the data section, not of the file, and must be taken
        // before the bytes are appended. The intact set starts with 16, 8 and 16 bytes, giving [0,
        // 16], [16, 24] and [24, 40].
        header[t.name] = {
            {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
        data += t.bytes;
    }
    std::string text = header.dump();
    std::string file(8, '\0');
    const std::uint64_t length = text.size();
    std::memcpy(file.data(), &length, 8);
    writeFileAtomically(folder + "/model.safetensors", file + text + data);
}

// A model without layers: the output residual pair, the final norm, the embedding and the head.
std::vector<StoredTensor> layerlessCheckpoint() {
    // The BF16 patterns below are 1, -2.5, the largest finite value and 0. Multiplied element by
    // element with the norm 1, 2, 1, 4 they give the score the load test expects: 1, -5, the
    // largest value and 0.
    return {{"language_model.model.output_attn_res_norm.weight", "F32", {4}, floats({1, 2, 1, 4})},
            {"language_model.model.output_attn_res_proj.weight", "BF16", {1, 4}, halves({0x3f80, 0xc020, 0x7f7f, 0})},
            {"language_model.model.norm.weight", "F32", {4}, floats({1, 1, 1, 1})},
            {"language_model.model.embed_tokens.weight", "F32", {3, 4}, floats({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
            {"language_model.lm_head.weight", "F32", {3, 4}, floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0})}};
}

TinyK3Config layerless() {
    TinyK3Config config = testing::smallK3Config();
    // The layer lists are emptied along with the count so that they name no layer that does not
    // exist. The sizes below match the stored tensors, 3 rows of 4.
    config.numHiddenLayers = 0;
    config.kdaLayers = {};
    config.fullAttentionLayers = {};
    config.hiddenSize = 4;
    config.vocabSize = 3;
    return config;
}

TEST(TinyK3Weights, ALayerlessCheckpointLoadsItsModelWideTensorsAndRows) {
    TemporaryFolder folder;
    writeCheckpoint(folder.path(), layerlessCheckpoint());
    TinyK3Weights weights(folder.path(), layerless());
    EXPECT_TRUE(weights.layers().empty());
    // This is (2 - 2^-7) * 2^127, which a double holds exactly, so the comparison can be for
    // equality.
    const double largestBF16 = 3.3895313892515355e38;
    EXPECT_EQ(testing::hostValues(weights.outputAttnResScore()), (std::vector<double>{1, -5, largestBF16, 0}));
    // Rows come back in the order requested, not sorted: row 2 is 8 to 11 and row 0 is 0 to 3.
    EXPECT_EQ(testing::hostValues(weights.embeddingRows({2, 0})), (std::vector<double>{8, 9, 10, 11, 0, 1, 2, 3}));
    // Rows 1 and 2 are both expected, so the arguments are not a half-open range, which would give
    // row 1 alone.
    EXPECT_EQ(testing::hostValues(weights.lmHeadRows(1, 2)), (std::vector<double>{0, 1, 0, 0, 0, 0, 1, 0}));
    // Releasing a layer the model does not have must return without throwing.
    weights.releaseLayer(0);
    // With no layers even index 0 is out of range, so the negative index and the first one past
    // the end must give the same error.
    for (const std::int64_t layer : {std::int64_t{-1}, std::int64_t{0}}) {
        try {
            weights.layerWeights(layer);
            FAIL();
        } catch (const TinyK3Error& error) {
            EXPECT_EQ(std::string(error.what()), "config.json cannot be used as a tiny-K3 configuration: layer " +
                                                     std::to_string(layer) + " requested but the checkpoint has 0");
        }
    }
}

struct WeightsDamageCase {
    const char* name;
    // A plain function pointer, so the damage lambdas must not capture anything.
    void (*damage)(std::vector<StoredTensor>&);
    const char* message;
    friend std::ostream& operator<<(std::ostream& out, const WeightsDamageCase& c) { return out << c.name; }
};

class DamagedCheckpoints : public ::testing::TestWithParam<WeightsDamageCase> {};

TEST_P(DamagedCheckpoints, AreRefusedWithTheFirstFault) {
    TemporaryFolder folder;
    auto tensors = layerlessCheckpoint();
    GetParam().damage(tensors);
    writeCheckpoint(folder.path(), tensors);
    try {
        // Construction alone must throw. If it succeeds, FAIL ends the test, and an exception of
        // another type also fails it.
        TinyK3Weights weights(folder.path(), layerless());
        FAIL();
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedCheckpoints,
    ::testing::Values(
        WeightsDamageCase{"missingLmHead", [](std::vector<StoredTensor>& t) { t.pop_back(); },
                          "checkpoint has no tensor named 'language_model.model.embed_tokens.weight / "
                          "language_model.lm_head.weight'"},
        WeightsDamageCase{"missingFinalNorm", [](std::vector<StoredTensor>& t) { t.erase(t.begin() + 2); },
                          "checkpoint has no tensor named 'language_model.model.norm.weight'"},
        WeightsDamageCase{
            "halfPrecisionNorm",
            [](std::vector<StoredTensor>& t) {
                // Index 2 is the final norm. Its four values are rewritten as two bytes each so
                // that the data still fits the shape, leaving the type as the only fault.
                t[2].dtype = "F16";
                t[2].bytes = halves({0, 0, 0, 0});
            },
            "tensor 'language_model.model.norm.weight' has dtype F16, which this reader does not decode"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
