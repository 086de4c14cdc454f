#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "array-bridge/operators/QwenNorm.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "kimi-k3/operators/K3Activation.hpp"
#include "kimi-k3/operators/K3MLP.hpp"
#include "kimi-k3/operators/K3Norm.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using testing::expectClose;
using testing::hostValues;
using testing::PairedWeight;

constexpr double feedForwardTolerance = 1e-5;

struct SiTUCase {
    const char* name;
    float beta;
    std::optional<float> linearBeta;
    friend std::ostream& operator<<(std::ostream& out, const SiTUCase& c) { return out << c.name; }
};

class SiTUAgainstReference : public ::testing::TestWithParam<SiTUCase> {};

TEST_P(SiTUAgainstReference, GatesTheLinearHalf) {
    const auto& c = GetParam();
    testing::SeededWeights make(101);
    const PairedWeight gate = make.uniform({3, 8}, 6.0);
    const PairedWeight up = make.uniform({3, 8}, 6.0);
    const auto result = K3Activation::situGated(tensor::concatenate({gate.array, up.array}, -1), c.linearBeta, c.beta);
    EXPECT_EQ(result.shape(), (tensor::Shape{3, 8}));
    EXPECT_EQ(result.dtype(), tensor::float32);
    const auto expected = k3reference::situGated(gate.matrix, up.matrix, c.beta,
                                                 c.linearBeta ? std::optional<double>(*c.linearBeta) : std::nullopt);
    expectClose(hostValues(result), expected.values, feedForwardTolerance, "situ");
}

INSTANTIATE_TEST_SUITE_P(Betas, SiTUAgainstReference,
                         ::testing::Values(SiTUCase{"withoutLinearBeta", 2.0f, std::nullopt},
                                           SiTUCase{"withLinearBeta", 2.0f, 3.0f}, SiTUCase{"smallBetas", 0.25f, 0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SiTU, ALargeBetaTendsToTheGateTimesItsSigmoid) {
    testing::SeededWeights make(102);
    const PairedWeight gate = make.uniform({2, 8}, 4.0);
    const PairedWeight up = make.uniform({2, 8}, 4.0);
    const auto result =
        hostValues(K3Activation::situGated(tensor::concatenate({gate.array, up.array}, -1), std::nullopt, 1e6f));
    std::vector<double> expected;
    for (std::size_t i = 0; i < gate.matrix.values.size(); ++i) {
        const double a = gate.matrix.values[i];
        expected.push_back(a * k3reference::sigmoid(a) * up.matrix.values[i]);
    }
    expectClose(result, expected, 1e-5, "large beta");
}

TEST(Activations, SoftplusIsStableAtBothEndsAndSiLUIsXTimesSigmoid) {
    const std::vector<float> inputs{-100.0f, -20.0f, -1.0f, 0.0f, 1.0f, 20.0f, 100.0f};
    const tensor::array x(inputs.data(), tensor::Shape{7}, tensor::float32);
    const auto softplus = hostValues(K3Activation::softplus(x));
    const auto silu = hostValues(K3Activation::silu(x));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_NEAR(softplus[i], k3reference::softplus(inputs[i]),
                    1e-6 * std::max(1.0, std::fabs(static_cast<double>(inputs[i]))))
            << inputs[i];
        EXPECT_TRUE(std::isfinite(softplus[i]));
        EXPECT_NEAR(silu[i], k3reference::silu(inputs[i]),
                    1e-5 * std::max(1.0, std::fabs(static_cast<double>(inputs[i]))))
            << inputs[i];
    }
    EXPECT_EQ(softplus[6], 100.0);
}

TEST(Norms, RMSAndL2AndGatedNormsMatchTheReference) {
    testing::SeededWeights make(111);
    const PairedWeight x = make.uniform({3, 16}, 2.0);
    const PairedWeight gate = make.uniform({3, 16}, 2.0);
    const PairedWeight weight = make.between({16}, 0.5, 1.5);
    expectClose(hostValues(QwenNorm::rmsNorm(x.array, weight.array, 1e-5f)),
                k3reference::rmsNorm(x.matrix, weight.vector(), 1e-5).values, feedForwardTolerance, "rms norm");

    std::vector<double> l2;
    std::vector<double> gated;
    for (std::int64_t r = 0; r < 3; ++r) {
        double squares = 0;
        for (std::int64_t c = 0; c < 16; ++c) squares += x.matrix.at(r, c) * x.matrix.at(r, c);
        for (std::int64_t c = 0; c < 16; ++c) {
            l2.push_back(x.matrix.at(r, c) / std::sqrt(squares + 1e-6));
            gated.push_back(x.matrix.at(r, c) / std::sqrt(squares / 16 + 1e-5) * weight.matrix.values[c] *
                            k3reference::sigmoid(gate.matrix.at(r, c)));
        }
    }
    expectClose(hostValues(K3Norm::l2Normalize(x.array, 1e-6f)), l2, feedForwardTolerance, "l2 norm");
    expectClose(hostValues(K3Norm::gatedRMSNorm(x.array, gate.array, weight.array, 1e-5f)), gated, feedForwardTolerance,
                "gated rms norm");
}

k3reference::Matrix referenceMLP(const k3reference::Matrix& x, const k3reference::Matrix& gate,
                                 const k3reference::Matrix& up, const k3reference::Matrix& down,
                                 const TinyK3Config& config) {
    const auto activation =
        k3reference::situGated(k3reference::timesTransposed(x, gate), k3reference::timesTransposed(x, up),
                               config.situBeta, config.situLinearBeta);
    return k3reference::timesTransposed(activation, down);
}

TEST(MLP, DenseMatchesTheReference) {
    const TinyK3Config config = testing::smallK3Config();
    testing::SeededWeights make(121);
    const PairedWeight x = make.uniform({3, 32}, 1.0);
    const PairedWeight gate = make.uniform({48, 32}, 0.3), up = make.uniform({48, 32}, 0.3),
                       down = make.uniform({32, 48}, 0.3);
    const auto result = K3MLP::dense(x.array, {gate.array, up.array, down.array}, config);
    EXPECT_EQ(result.shape(), (tensor::Shape{3, 32}));
    expectClose(hostValues(result), referenceMLP(x.matrix, gate.matrix, up.matrix, down.matrix, config).values,
                feedForwardTolerance, "dense mlp");
}

TEST(MLP, MXFP4SharedExpertMatchesTheReferenceOverDecodedWeights) {
    const TinyK3Config config = testing::smallK3Config();
    testing::SeededWeights make(131);
    const PairedWeight x = make.uniform({2, 32}, 1.0);
    auto gate = make.mxfp4(64, 32, 122, 125);
    auto up = make.mxfp4(64, 32, 122, 125);
    auto down = make.mxfp4(32, 64, 122, 125);
    const auto weights = K3MLP::QuantizedWeights::fromMXFP4(gate.weights, up.weights, down.weights);
    const auto result = K3MLP::quantized(x.array, weights, config);
    expectClose(hostValues(result), referenceMLP(x.matrix, gate.dense, up.dense, down.dense, config).values,
                feedForwardTolerance, "mxfp4 mlp");
}

}  // namespace
}  // namespace corvane
