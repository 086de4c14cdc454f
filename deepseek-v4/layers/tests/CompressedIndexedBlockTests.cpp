#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace Block = DeepSeekV4CompressedIndexedBlock;
using v4test::seeded;

constexpr std::int64_t hashLayer = 1;
constexpr std::int64_t learnedLayer = 2;

Block::Geometry geometryOf(std::int64_t layer) {
    return Block::Geometry::make(v4test::unitConfig(), layer,
                                 layer == hashLayer ? Block::RoutingKind::tokenHash : Block::RoutingKind::learned);
}

Block::Weights seededWeights(const Block::Geometry& g, bool learned, std::uint32_t seed = 1000) {
    const Block::Widths d = g.weightElementCounts();
    v4test::WeightSeeds s(seed);
    const std::int64_t H = g.hiddenSize, q = g.queryRank, D = g.attention.headDimension;
    const std::int64_t ID = g.attention.indexHeadDimension, ratio = g.attention.compressionRatio;
    Block::Weights w;
    w.attentionNorm = s.vector(H, 0.8, 1.2);
    w.queryA = s.matrix(q, H);
    w.queryNorm = s.vector(q, 0.8, 1.2);
    w.queryB = s.matrix(d.queryWidth, q);
    w.windowKeyValue = s.matrix(D, H);
    w.keyValueNorm = s.vector(D, 0.8, 1.2);
    w.sinks = s.vector(g.attention.attentionHeads, -0.5, 0.5);
    w.compressorValue = s.matrix(d.compressorWidth, H);
    w.compressorGate = s.matrix(d.compressorWidth, H);
    w.compressorPositionalBias = s.table(ratio, d.compressorWidth, -0.3, 0.3);
    w.compressorNorm = s.vector(D, 0.8, 1.2);
    w.indexQuery = s.matrix(d.indexWidth, q);
    w.indexHeadWeight = s.matrix(g.attention.indexHeads, H);
    w.indexCompressorValue = s.matrix(d.indexCompressorWidth, H);
    w.indexCompressorGate = s.matrix(d.indexCompressorWidth, H);
    w.indexCompressorPositionalBias = s.table(ratio, d.indexCompressorWidth, -0.3, 0.3);
    w.indexCompressorNorm = s.vector(ID, 0.8, 1.2);
    w.outputGroup = s.matrix(d.groupedRank, d.groupInputWidth);
    w.output = s.matrix(H, d.groupedRank);
    w.attentionHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.attentionHyperScale = s.vector(3, 0.2, 0.6);
    w.attentionHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    w.ffnNorm = s.vector(H, 0.8, 1.2);
    w.router = s.matrix(g.expertCount, H);
    if (learned) w.correctionBias = s.vector(g.expertCount, -0.1, 0.1);
    w.sharedGate = s.matrix(g.sharedIntermediateSize, H);
    w.sharedDown = s.matrix(H, g.sharedIntermediateSize);
    w.sharedUp = s.matrix(g.sharedIntermediateSize, H);
    w.ffnHyperFunction = s.table(d.mixWidth, d.flatResidualWidth, -0.05, 0.05);
    w.ffnHyperScale = s.vector(3, 0.2, 0.6);
    w.ffnHyperBase = s.vector(d.mixWidth, -0.5, 0.5);
    return w;
}

std::shared_ptr<const RoutedExpertContainers> containersObject() {
    // Identity is by object: an entry with no tiles is enough.
    return std::make_shared<const RoutedExpertContainers>(
        std::string("/unit"), std::vector<RoutedExpertContainers::Entry>{RoutedExpertContainers::Entry(
                                  0, ExpertProjection::w1, "/unit/a", QuantizedTileContainer::Layout{}, 1, 1, 1, {})});
}

std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        return error.message();
    }
    return "no error";
}

TEST(DeepSeekV4CompressedIndexedBlockTest, GeometryRefusals) {
    struct Case {
        const char* name;
        std::function<void(DeepSeekV4Config&)> edit;
        std::int64_t layer;
        Block::RoutingKind kind;
        std::string message;
    };
    const std::string invalid = "compressed indexed-block geometry is invalid or cannot use 128x128 block-FP8";
    const Case cases[] = {
        {"learnedOnAHashLayer", [](auto&) {}, hashLayer, Block::RoutingKind::learned,
         "layer 1 uses token-hash routing, not learned routing"},
        {"hashOnALearnedLayer", [](auto&) {}, learnedLayer, Block::RoutingKind::tokenHash,
         "layer 2 does not use token-hash routing"},
        {"hashOnANegativeLayer", [](auto&) {}, -1, Block::RoutingKind::tokenHash, "layer -1 does not use token-hash routing"},
        {"twoSharedExperts", [](auto& c) { c.sharedExpertCount = 2; }, learnedLayer, Block::RoutingKind::learned,
         "compressed indexed block requires exactly one shared expert"},
        {"hiddenNotAMultipleOf128", [](auto& c) { c.hiddenSize = 4000; }, learnedLayer, Block::RoutingKind::learned,
         invalid},
        {"queryRankNotAMultipleOf128", [](auto& c) { c.queryLowRank = 100; }, learnedLayer,
         Block::RoutingKind::learned, invalid},
        {"groupedRankNotAMultipleOf128", [](auto& c) { c.outputLowRank = 96; }, learnedLayer,
         Block::RoutingKind::learned, invalid},
        {"negativeLimit", [](auto& c) { c.swiGLULimit = -1; }, learnedLayer, Block::RoutingKind::learned, invalid},
        {"infiniteLimit", [](auto& c) { c.swiGLULimit = std::numeric_limits<float>::infinity(); }, learnedLayer,
         Block::RoutingKind::learned, invalid},
        {"everyExpertPerToken", [](auto& c) { c.expertsPerToken = c.routedExpertCount; }, learnedLayer,
         Block::RoutingKind::learned, invalid},
        {"ratio128Layer", [](auto&) {}, 3, Block::RoutingKind::learned, "layer 3 uses compression ratio 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV4Config config = v4test::unitConfig();
        c.edit(config);
        const std::string got = refusal([&] { (void)Block::Geometry::make(config, c.layer, c.kind); });
        EXPECT_EQ(got.substr(0, c.message.size()), c.message);
    }
    DeepSeekV4Config accepted = v4test::unitConfig();
    accepted.swiGLULimit = 0;
    accepted.expertIntermediateSize = 0;
    EXPECT_NO_THROW((void)Block::Geometry::make(accepted, learnedLayer, Block::RoutingKind::learned));
}

TEST(DeepSeekV4CompressedIndexedBlockTest, WeightAndResidualChecks) {
    const Block::Geometry g = geometryOf(learnedLayer);
    const Block::Widths d = g.weightElementCounts();
    struct Case {
        const char* name;
        std::function<void(Block::Weights&)> edit;
        bool learned;
        std::string message;
    };
    const Case cases[] = {
        {"learnedWithoutBias", [](auto& w) { w.correctionBias.reset(); }, true,
         "learned routing requires an expert correction bias"},
        {"biasOnAHashLayer", [](auto&) {}, false,
         "token-hash routing cannot carry a learned correction bias"},
        {"queryAShape", [](auto& w) { w.queryA = tensor::zeros({128, 255}, tensor::float32); }, true,
         "query A must be real floating point [128, 256], got [128, 255] float32"},
        {"integerRouter", [](auto& w) { w.router = tensor::zeros({4, 256}, tensor::int32); }, true,
         "router must be real floating point [4, 256], got [4, 256] int32"},
        {"biasAsColumn", [](auto& w) { w.correctionBias = tensor::zeros({4, 1}, tensor::float32); }, true,
         "router correction bias must be real floating point [4], got [4, 1] float32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block::Weights w = seededWeights(g, true);
        c.edit(w);
        EXPECT_EQ(refusal([&] { Block::checkWeights(w, g, d, c.learned); }), c.message);
    }
    const std::string residualMessage =
        "compressed indexed-block residual must be nonempty [sequence, multiplicity, hidden]";
    for (const tensor::array& residual :
         {tensor::zeros({0, 4, 256}, tensor::float32), tensor::zeros({2, 3, 256}, tensor::float32),
          tensor::zeros({2, 4, 256}, tensor::int32), tensor::zeros({4, 256}, tensor::float32)}) {
        EXPECT_EQ(refusal([&] { (void)Block::checkResidual(residual, g); }), residualMessage);
    }
    EXPECT_EQ(Block::checkResidual(tensor::zeros({2, 4, 256}, tensor::bfloat16), g), tensor::bfloat16);
}

TEST(DeepSeekV4CompressedIndexedBlockTest, DecodeStateAndPositionLimitChecks) {
    const Block::Geometry g = geometryOf(learnedLayer);
    Block::State state;
    state.geometry = g;
    state.attention.nextPosition = 5;
    state.attention.positionLimit = 8;
    const auto row = tensor::zeros({1, 4, 256}, tensor::float32);
    auto containers = containersObject();
    const ArtifactExecutionIdentity bound{nullptr, containers};
    Block::Geometry other = g;
    other.swiGLULimit += 1;
    Block::State boundState = state;
    boundState.artifactIdentity = bound;
    struct Case {
        const char* name;
        tensor::array residual;
        std::int64_t position;
        const Block::State* state;
        const Block::Geometry* geometry;
        std::optional<ArtifactExecutionIdentity> identity;
        std::string message;
    };
    const Case cases[] = {
        {"twoRows", tensor::zeros({2, 4, 256}, tensor::float32), 5, &state, &g, std::nullopt,
         "incremental ratio-four execution accepts exactly one compatible residual row"},
        {"otherMultiplicity", tensor::zeros({1, 2, 256}, tensor::float32), 0, &state, &g, std::nullopt,
         "incremental ratio-four execution accepts exactly one compatible residual row"},
        {"positionZero", row, 0, &state, &g, std::nullopt, "decode position 0 does not follow cache position 5"},
        {"skippedPosition", row, 6, &state, &g, std::nullopt, "decode position 6 does not follow cache position 5"},
        {"otherGeometry", row, 5, &state, &other, std::nullopt, "ratio-four decode state has incompatible geometry"},
        {"inMemoryStateOverAUnit", row, 5, &state, &g, bound,
         "ratio-four decode state has incompatible artifact identity"},
        {"unitStateInMemory", row, 5, &boundState, &g, std::nullopt,
         "ratio-four decode state has incompatible artifact identity"},
        {"unitStateOverAnotherContainerObject", row, 5, &boundState, &g,
         ArtifactExecutionIdentity{nullptr, containersObject()},
         "ratio-four decode state has incompatible artifact identity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { Block::checkDecodeState(c.residual, c.position, *c.state, *c.geometry, c.identity); }),
                  c.message);
    }
    EXPECT_NO_THROW(Block::checkDecodeState(row, 5, boundState, g, bound));
    Block::State atLimit = state;
    atLimit.attention.nextPosition = 8;
    EXPECT_EQ(refusal([&] { Block::checkDecodeState(row, 8, atLimit, g, std::nullopt); }),
              "decode position 8 reaches this run's limit 8");

    EXPECT_NO_THROW(Block::checkPositionLimit(10, 10, 512));
    EXPECT_NO_THROW(Block::checkPositionLimit(10, std::nullopt, 512));
    EXPECT_EQ(refusal([] { Block::checkPositionLimit(10, 8, 512); }),
              "decode position limit 8 must contain the prompt and not exceed 512");
    EXPECT_EQ(refusal([] { Block::checkPositionLimit(10, 513, 512); }),
              "decode position limit 513 must contain the prompt and not exceed 512");
}

}  // namespace
}  // namespace corvane
