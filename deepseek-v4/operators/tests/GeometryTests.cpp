#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "deepseek-v4/operators/DeepSeekV4CausalCompressedAttention.hpp"
#include "deepseek-v4/operators/DeepSeekV4CompressedAttention.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/testing/ConfigDocuments.hpp"

namespace corvane {
namespace {

std::string geometryRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.what();
    }
    return "no error";
}

// Layers: 0 sliding window (ratio 0), 1 ratio 4, 2 ratio 128; head 72 = 64 plain + 8 rotary.
DeepSeekV4Config layeredConfig() {
    nlohmann::json document = configtesting::minimalV4Document();
    document["head_dim"] = 72;
    document["index_head_dim"] = 32;
    return DeepSeekV4Config::load(document.dump());
}

// The loader refuses several KV heads itself; the attentions check again for values built by hand.
DeepSeekV4Config withKeyValueHeads(DeepSeekV4Config config, std::int64_t heads) {
    config.numberOfKeyValueHeads = heads;
    return config;
}

TEST(DeepSeekV4AttentionGeometryTest, FromTheConfiguration) {
    const DeepSeekV4Config config = layeredConfig();
    const auto four = DeepSeekV4CompressedAttention::Geometry::fromConfiguration(config, 1);
    EXPECT_EQ(four.compressionRatio, 4);
    EXPECT_EQ(four.headDimension, 72);
    EXPECT_EQ(four.indexHeadDimension, 32);
    // The rotary base is the compression rope theta, not rope_theta.
    EXPECT_EQ(four.rotary.base, 160000.0);
    EXPECT_EQ(four.rotary.originalSequenceLength, 1024);
    const auto causal = DeepSeekV4CausalCompressedAttention::Geometry::fromConfiguration(config, 2);
    EXPECT_EQ(causal.compressionRatio, 128);
    EXPECT_EQ(causal.rotary, four.rotary);
    // Equal geometries hash alike; the epsilon's two zeros count as one value.
    auto copy = four;
    EXPECT_EQ(std::hash<DeepSeekV4CompressedAttention::Geometry>{}(copy),
              std::hash<DeepSeekV4CompressedAttention::Geometry>{}(four));
    copy.rmsNormEpsilon = 0.0f;
    auto negativeZero = copy;
    negativeZero.rmsNormEpsilon = -0.0f;
    EXPECT_EQ(copy, negativeZero);
    EXPECT_EQ(std::hash<DeepSeekV4CompressedAttention::Geometry>{}(copy),
              std::hash<DeepSeekV4CompressedAttention::Geometry>{}(negativeZero));
}

TEST(DeepSeekV4AttentionGeometryTest, Refusals) {
    const DeepSeekV4Config config = layeredConfig();
    const std::string unsupported = "unsupported DeepSeek V4 architecture: ";
    const auto rotary = DeepSeekV4RotaryParameters::make(8, 0, 10000, 1, 1, 1);
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"window layer on the ratio-4 path",
         [&] { DeepSeekV4CompressedAttention::Geometry::fromConfiguration(config, 0); },
         unsupported + "layer 0 uses compression ratio 0, not the lightning-index path"},
        {"ratio-128 layer on the ratio-4 path",
         [&] { DeepSeekV4CompressedAttention::Geometry::fromConfiguration(config, 2); },
         unsupported + "layer 2 uses compression ratio 128, not the lightning-index path"},
        {"ratio-4 layer on the causal path",
         [&] { DeepSeekV4CausalCompressedAttention::Geometry::fromConfiguration(config, 1); },
         unsupported + "layer 1 uses compression ratio 4, not the causal ratio-128 path"},
        {"layer outside the model", [&] { DeepSeekV4CompressedAttention::Geometry::fromConfiguration(config, 3); },
         "invalid DeepSeek V4 configuration: layer 3 is outside 0..<3"},
        {"several KV heads",
         [&] { DeepSeekV4CompressedAttention::Geometry::fromConfiguration(withKeyValueHeads(config, 2), 1); },
         unsupported + "compressed attention requires one shared KV head"},
        {"heads times width overflow",
         [&] { DeepSeekV4CompressedAttention::Geometry::make(huge, 72, 8, 4, 4, 64, 2, 32, 2, 1e-6f, rotary); },
         unsupported + "ratio-four compressed attention geometry is invalid"},
        {"causal heads times width overflow",
         [&] { DeepSeekV4CausalCompressedAttention::Geometry::make(huge, 72, 8, 4, 128, 64, 1e-6f, rotary); },
         unsupported + "ratio-128 causal compressed attention geometry is invalid"},
        {"rotary dimension disagrees",
         [&] { DeepSeekV4CompressedAttention::Geometry::make(2, 80, 16, 4, 4, 64, 2, 32, 2, 1e-6f, rotary); },
         unsupported + "ratio-four compressed attention geometry is invalid"},
        {"maximum at 2^31",
         [&] {
             DeepSeekV4CausalCompressedAttention::Geometry::make(2, 72, 8, 4, 128, std::int64_t{1} << 31, 1e-6f,
                                                                 rotary);
         },
         unsupported + "ratio-128 causal compressed attention geometry is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geometryRefusal(c.call), c.message);
    }
}

}  // namespace
}  // namespace corvane
