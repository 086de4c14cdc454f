/*
 * Builds a small K3 configuration and random weights for tests, and compares results with
 * reference values. Weights are made in pairs, a tensor form and a double matrix for the
 * reference, both from the same numbers. Random draws share one engine, so what a call yields
 * depends on the draws made before it. hostValues brings an array back as doubles, the form
 * expectClose takes.
 */
#include "kimi-k3/model/testing/K3TestWeights.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::testing {

// The layer lists count from 1: 1 to 3 are KDA layers and 4 is the full-attention one. The 2 KDA
// heads of width 16 give 32 channels, equal to the hidden size.
TinyK3Config smallK3Config() {
    TinyK3Config config;
    config.hiddenSize = 32;
    config.numHiddenLayers = 4;
    config.vocabSize = 64;
    config.rmsNormEps = 1e-5f;
    config.intermediateSize = 48;
    config.firstKDenseReplace = 1;
    config.situBeta = 2.0f;
    config.situLinearBeta = 3.0f;
    config.attnResBlockSize = 2;
    config.kdaLayers = {1, 2, 3};
    config.fullAttentionLayers = {4};
    config.kdaNumHeads = 2;
    config.kdaHeadDim = 16;
    config.kdaShortConvKernelSize = 4;
    config.kdaUseFullRankGate = true;
    config.qLoraRank = 24;
    config.kvLoraRank = 16;
    config.numAttentionHeads = 2;
    config.qkNopeHeadDim = 16;
    config.qkRopeHeadDim = 8;
    config.vHeadDim = 16;
    config.mlaUseNope = true;
    config.mlaUseOutputGate = true;
    config.numExperts = 16;
    config.numExpertsPerToken = 2;
    config.numSharedExperts = 1;
    config.routedExpertHiddenSize = 32;
    config.moeIntermediateSize = 32;
    config.moeRenormalize = true;
    config.routedScalingFactor = 2.5f;
    config.latentMoEUseNorm = true;
    return config;
}

k3reference::ModelSettings referenceSettings(const TinyK3Config& config) {
    k3reference::ModelSettings s;
    s.eps = config.rmsNormEps;
    s.attnResBlockSize = config.attnResBlockSize;
    s.kdaHeads = config.kdaNumHeads;
    s.kdaHeadDim = config.kdaHeadDim;
    s.kdaKernel = config.kdaShortConvKernelSize;
    // An absent bound leaves the reference settings' own default in place; the linear beta below
    // is treated the same way.
    if (config.kdaGateLowerBound) s.kdaGateLowerBound = *config.kdaGateLowerBound;
    s.nopeDim = config.qkNopeHeadDim;
    s.ropeDim = config.qkRopeHeadDim;
    s.valueDim = config.vHeadDim;
    s.latentRank = config.kvLoraRank;
    s.mlaUseOutputGate = config.mlaUseOutputGate;
    s.expertsPerToken = config.numExpertsPerToken;
    s.renormalize = config.moeRenormalize;
    s.routedScalingFactor = config.routedScalingFactor;
    s.latentMoEUseNorm = config.latentMoEUseNorm;
    s.situBeta = config.situBeta;
    if (config.situLinearBeta) s.situLinearBeta = *config.situLinearBeta;
    return s;
}

tensor::array denseExpertProducts(const tensor::array& input, const std::vector<std::vector<std::int64_t>>& selection,
                                  const std::vector<tensor::array>& weights) {
    const int tokens = static_cast<int>(selection.size());
    // The token count comes from selection, which must not be empty, and the width follows: 96
    // values for 3 tokens make rows of 32.
    const int width = static_cast<int>(input.size()) / tokens;
    const tensor::array rows = tensor::reshape(input, {tokens, width});
    std::vector<tensor::array> perToken;
    for (int t = 0; t < tokens; ++t) {
        std::vector<tensor::array> perExpert;
        const tensor::array row = tensor::slice(rows, {t, 0}, {t + 1, width});
        for (const std::int64_t id : selection[static_cast<std::size_t>(t)]) {
            perExpert.push_back(tensor::matmul(row, tensor::transpose(weights.at(static_cast<std::size_t>(id)))));
        }
        perToken.push_back(tensor::concatenate(perExpert, 0));  // [k, out]
    }
    // Stacking gives [tokens, k, out] and needs equally many experts for every token.
    return tensor::stack(perToken, 0);
}

PairedWeight pairedFromFloats(const std::vector<float>& values, std::vector<int> shape) {
    // A one-axis shape such as {32} becomes a 1 by 32 matrix on the reference side, while the
    // tensor keeps its single axis.
    const std::int64_t rows = shape.size() == 2 ? shape[0] : 1;
    const std::int64_t cols = shape.back();
    k3reference::Matrix matrix{rows, cols, std::vector<double>(values.begin(), values.end())};
    return PairedWeight{tensor::array(values.data(), tensor::Shape(shape.begin(), shape.end()), tensor::float32),
                        std::move(matrix)};
}

PairedWeight SeededWeights::uniform(std::vector<int> shape, double scale) { return between(shape, -scale, scale); }

PairedWeight SeededWeights::between(std::vector<int> shape, double low, double high) {
    std::size_t count = 1;
    for (int extent : shape) count *= static_cast<std::size_t>(extent);
    std::uniform_real_distribution<double> distribution(low, high);
    std::vector<float> values(count);
    // Rounding to float happens before the pair is made, so the double matrix holds exactly the
    // rounded values.
    for (auto& value : values) value = static_cast<float>(distribution(engine_));
    return pairedFromFloats(values, std::move(shape));
}

PairedWeight SeededWeights::mxfp4Uniform(int outFeatures, int inFeatures, double scale) {
    const PairedWeight drawn = uniform({outFeatures, inFeatures}, scale);
    // These doubles came from floats, so narrowing them back loses nothing. The pair is then
    // rebuilt from the snapped values, so neither half keeps the raw draw.
    const std::vector<float> values(drawn.matrix.values.begin(), drawn.matrix.values.end());
    return pairedFromFloats(snappedToMXFP4(values, outFeatures, inFeatures), {outFeatures, inFeatures});
}

void setExpertTiles(MatrixExpertTiles& tiles, std::optional<std::int64_t> layer, const std::vector<PairedWeight>& w1,
                    const std::vector<PairedWeight>& w2, const std::vector<PairedWeight>& w3) {
    const auto set = [&](ExpertProjection projection, const std::vector<PairedWeight>& experts) {
        std::vector<std::vector<float>> values;
        for (const PairedWeight& w : experts) values.emplace_back(w.matrix.values.begin(), w.matrix.values.end());
        // The first expert's size is passed for the whole list, so the list must not be empty and
        // its matrices must share one shape.
        const k3reference::Matrix& first = experts.front().matrix;
        // Tests presence, so layer 0 is set as a layer of its own.
        if (layer) {
            tiles.set(*layer, projection, first.rows, first.cols, values);
        } else {
            tiles.setEveryLayer(projection, first.rows, first.cols, values);
        }
    };
    set(ExpertProjection::w1, w1);
    set(ExpertProjection::w2, w2);
    set(ExpertProjection::w3, w3);
}

// Eight 4-bit codes share a 32-bit word and 32 codes share a scale byte, so inFeatures must be a
// multiple of 32: a 32 by 64 matrix takes 256 words and 64 scales. Both scale bounds are inclusive
// and must fit a byte.
PairedMXFP4 SeededWeights::mxfp4(int outFeatures, int inFeatures, int lowestScale, int highestScale) {
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(outFeatures) * static_cast<std::size_t>(inFeatures / 8));
    std::vector<std::uint8_t> scales(static_cast<std::size_t>(outFeatures) * static_cast<std::size_t>(inFeatures / 32));
    std::uniform_int_distribution<std::uint32_t> words;
    std::uniform_int_distribution<int> exponents(lowestScale, highestScale);
    for (auto& word : packed) word = words(engine_);
    for (auto& scale : scales) scale = static_cast<std::uint8_t>(exponents(engine_));
    MXFP4Weights weights(tensor::array(packed.data(), tensor::Shape{outFeatures, inFeatures / 8}, tensor::uint32),
                         tensor::array(scales.data(), tensor::Shape{outFeatures, inFeatures / 32}, tensor::uint8));
    // Decoding reads the two vectors, so it has to come before they are moved into the result.
    k3reference::Matrix dense = k3reference::decodeMXFP4(packed, scales, outFeatures, inFeatures);
    return PairedMXFP4{std::move(packed), std::move(scales), std::move(weights), std::move(dense)};
}

std::vector<double> hostValues(const tensor::array& a) {
    // The pointer read below needs float values laid out row by row, which a transposed view need
    // not have.
    tensor::array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    dense.eval();
    const float* data = dense.data<float>();
    return std::vector<double>(data, data + dense.size());
}

void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double relative,
                 const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // The floor keeps the tolerance above 0 for an all-zero reference. One tolerance serves the
    // whole list: relative 0.001 with a largest reference of 2 allows 0.002.
    double largest = 1e-30;
    for (double value : expected) largest = std::max(largest, std::fabs(value));
    const double tolerance = relative * largest;
    std::size_t reported = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Negating the comparison makes a NaN count as a failure. reported rises only on failures,
        // so at most 5 are printed per call.
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance) && reported++ < 5) {
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", reference " << expected[i]
                          << " (tolerance " << tolerance << ")";
        }
    }
}

}  // namespace corvane::testing
