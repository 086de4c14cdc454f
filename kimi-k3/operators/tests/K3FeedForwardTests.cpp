/*
 * Compares the activations, norms and MLP blocks with a reference computed in double precision
 * from the same seeded values. A PairedWeight holds one draw twice, as an array for the operator
 * and as a matrix for the reference; hostValues brings the operator's result back and expectClose
 * compares the two. The byte test of SiTU needs no reference, since it sets the operator's own
 * evaluation paths against each other.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "array-bridge/operators/QwenNorm.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "kimi-k3/operators/K3Activation.hpp"
#include "kimi-k3/operators/K3MLP.hpp"
#include "kimi-k3/operators/K3Norm.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using testing::expectClose;
using testing::hostValues;
using testing::PairedWeight;

constexpr double feedForwardTolerance = 1e-5;

// An empty linearBeta reaches both the operator and the reference as nullopt. The stream operator
// lets GoogleTest print a failing case by its name instead of its bytes.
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
    // The halves travel as one [3, 16] array, gate first, and the result is half as wide.
    const auto result = K3Activation::situGated(tensor::concatenate({gate.array, up.array}, -1), c.linearBeta, c.beta);
    EXPECT_EQ(result.shape(), (tensor::Shape{3, 8}));
    EXPECT_EQ(result.dtype(), tensor::float32);
    const auto expected = k3reference::situGated(gate.matrix, up.matrix, c.beta,
                                                 c.linearBeta ? std::optional<double>(*c.linearBeta) : std::nullopt);
    expectClose(hostValues(result), expected.values, feedForwardTolerance, "situ");
}

// The case name becomes part of the test name, where GoogleTest takes only letters, digits and
// underscores; the spaced names of the byte test below go to SCOPED_TRACE, which has no such
// limit.
INSTANTIATE_TEST_SUITE_P(Betas, SiTUAgainstReference,
                         ::testing::Values(SiTUCase{"withoutLinearBeta", 2.0f, std::nullopt},
                                           SiTUCase{"withLinearBeta", 2.0f, 3.0f}, SiTUCase{"smallBetas", 0.25f, 0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Evaluated dense float32 halves take one fused pass; halves still to be computed take the array
// expression. Both give the same bytes, at the ends of the range and at NaN and infinities too.
TEST(SiTU, EvaluatedHalvesGiveTheBytesOfTheArrayExpression) {
    struct Case {
        const char* name;
        float beta;
        std::optional<float> linearBeta;
    };
    const Case cases[] = {{"without linear beta", 2.0f, std::nullopt},
                          {"with linear beta", 2.0f, 3.0f},
                          {"small betas", 0.25f, 0.5f},
                          {"large beta", 1e6f, 1e-3f}};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Paired by index with upValues, so both lists must stay equally long: the tenth pair is an
    // infinite gate with 2, the eleventh -inf with NaN, the twelfth NaN with 1.
    std::vector<float> gateValues{-100.0f, -20.0f, -1.5f, -0.0f, 0.0f, 1e-30f, 0.75f, 9.0f, 88.0f, inf, -inf, nan};
    std::vector<float> upValues{3.0f, -2.0f, 0.5f, 7.0f, -7.0f, 1.0f, -1e-3f, 1e30f, -4.0f, 2.0f, nan, 1.0f};
    testing::SeededWeights make(103);
    const PairedWeight gate = make.uniform({4, 60}, 30.0);
    const PairedWeight up = make.uniform({4, 60}, 30.0);
    const std::vector<double> gateRandom = hostValues(gate.array);
    const std::vector<double> upRandom = hostValues(up.array);
    gateValues.insert(gateValues.end(), gateRandom.begin(), gateRandom.end());
    upValues.insert(upValues.end(), upRandom.begin(), upRandom.end());
    // 12 chosen and 4 · 60 random values make 252, hence [4, 63]. The total must stay a multiple
    // of 4: with one more pair, 253 / 4 is still 63 and the last value would go untested.
    const tensor::Shape shape{4, static_cast<int>(gateValues.size()) / 4};
    tensor::array a(gateValues.data(), shape, tensor::float32);
    tensor::array u(upValues.data(), shape, tensor::float32);
    tensor::eval({a, u});
    // The same values as nodes not yet evaluated.
    const auto pending = [&](const tensor::array& x) {
        // Flattening and restoring the shape changes no value but yields a node still to be
        // computed. It is called afresh for each case, because the eval in the loop computes the
        // nodes it is given.
        return tensor::reshape(tensor::reshape(x, {static_cast<int>(x.size())}), shape);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tensor::array fused = K3Activation::situGated(a, u, c.linearBeta, c.beta);
        tensor::array expression = K3Activation::situGated(pending(a), pending(u), c.linearBeta, c.beta);
        tensor::array joined = K3Activation::situGated(tensor::concatenate({a, u}, -1), c.linearBeta, c.beta);
        tensor::eval({fused, expression, joined});
        // Asserted rather than expected, since memcmp reads fused.nbytes() bytes from each buffer
        // and must not run on a smaller one.
        ASSERT_EQ(fused.shape(), shape);
        ASSERT_EQ(expression.shape(), shape);
        ASSERT_EQ(fused.dtype(), tensor::float32);
        // The raw comparison needs dense bytes in row order, whatever layout the joined form
        // returns.
        tensor::array dense = tensor::contiguous(joined);
        dense.eval();
        // Bytes, not values: == would reject a NaN against the same NaN and accept -0 against 0.
        EXPECT_EQ(std::memcmp(fused.data<float>(), expression.data<float>(), fused.nbytes()), 0);
        EXPECT_EQ(std::memcmp(dense.data<float>(), expression.data<float>(), fused.nbytes()), 0);
    }
}

TEST(SiTU, ALargeBetaTendsToTheGateTimesItsSigmoid) {
    testing::SeededWeights make(102);
    const PairedWeight gate = make.uniform({2, 8}, 4.0);
    const PairedWeight up = make.uniform({2, 8}, 4.0);
    const auto result =
        hostValues(K3Activation::situGated(tensor::concatenate({gate.array, up.array}, -1), std::nullopt, 1e6f));
    // The limit gate · sigmoid(gate) · up is written out here instead of calling
    // k3reference::situGated, so a mistake shared by the operator and that reference would still
    // show.
    std::vector<double> expected;
    for (std::size_t i = 0; i < gate.matrix.values.size(); ++i) {
        const double a = gate.matrix.values[i];
        expected.push_back(a * k3reference::sigmoid(a) * up.matrix.values[i]);
    }
    expectClose(result, expected, 1e-5, "large beta");
}

TEST(Activations, SoftplusIsStableAtBothEndsAndSiLUIsXTimesSigmoid) {
    // At 100 a direct log(1 + exp(x)) overflows float32, whose exponential ends near x = 88.7, and
    // would return infinity.
    const std::vector<float> inputs{-100.0f, -20.0f, -1.0f, 0.0f, 1.0f, 20.0f, 100.0f};
    const tensor::array x(inputs.data(), tensor::Shape{7}, tensor::float32);
    const auto softplus = hostValues(K3Activation::softplus(x));
    const auto silu = hostValues(K3Activation::silu(x));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The allowance grows with the input, because float32 spacing does: 1e-6 up to |x| = 1,
        // 1e-4 at |x| = 100.
        EXPECT_NEAR(softplus[i], k3reference::softplus(inputs[i]),
                    1e-6 * std::max(1.0, std::fabs(static_cast<double>(inputs[i]))))
            << inputs[i];
        EXPECT_TRUE(std::isfinite(softplus[i]));
        EXPECT_NEAR(silu[i], k3reference::silu(inputs[i]),
                    1e-5 * std::max(1.0, std::fabs(static_cast<double>(inputs[i]))))
            << inputs[i];
    }
    // Exact equality holds because the true value exceeds 100 by exp(-100), far below the float32
    // spacing there.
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
        // The row's whole sum has to be known before its first entry can be divided, hence two
        // passes over the columns.
        for (std::int64_t c = 0; c < 16; ++c) squares += x.matrix.at(r, c) * x.matrix.at(r, c);
        for (std::int64_t c = 0; c < 16; ++c) {
            // L2 divides by the root of the sum, the gated norm by the root of the mean: for
            // squares = 16 that is about 4 against about 1.
            l2.push_back(x.matrix.at(r, c) / std::sqrt(squares + 1e-6));
            gated.push_back(x.matrix.at(r, c) / std::sqrt(squares / 16 + 1e-5) * weight.matrix.values[c] *
                            k3reference::sigmoid(gate.matrix.at(r, c)));
        }
    }
    expectClose(hostValues(K3Norm::l2Normalize(x.array, 1e-6f)), l2, feedForwardTolerance, "l2 norm");
    expectClose(hostValues(K3Norm::gatedRMSNorm(x.array, gate.array, weight.array, 1e-5f)), gated, feedForwardTolerance,
                "gated rms norm");
}

// Weights are stored output by input, so each product multiplies by the transpose. In the dense
// test x [3, 32] with gate and up [48, 32] gives [3, 48], and down [32, 48] brings it back to [3,
// 32].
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
    // Gate, up, down in that order: gate and up have the same shape, so swapping them would still
    // run and only the values would tell.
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
    const K3MLP::QuantizedWeights weights{K3Projection::mxfp4(gate.weights), K3Projection::mxfp4(up.weights),
                                          K3Projection::mxfp4(down.weights)};
    // The reference multiplies by the decoded matrices of the same coded weights, so coding loss
    // is on both sides and the tolerance covers arithmetic alone.
    const auto result = K3MLP::quantized(x.array, weights, config);
    expectClose(hostValues(result), referenceMLP(x.matrix, gate.dense, up.dense, down.dense, config).values,
                feedForwardTolerance, "mxfp4 mlp");
}

}  // namespace
}  // namespace corvane
