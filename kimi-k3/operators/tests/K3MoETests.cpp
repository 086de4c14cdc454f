/*
 * Runs K3MoE over seeded weights and compares it with a reference that evaluates the chosen
 * experts one at a time. Expert weights reach the layer through a fake backend, while the gate,
 * norm and projections are passed in directly. The backend logs each request before serving it, so
 * the tests can check the order of projections and the layer number as well as the values. It can
 * also throw on a chosen projection, which shows where the layer stops.
 */
#include "kimi-k3/operators/K3MoE.hpp"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using testing::expectClose;
using testing::hostValues;
using testing::PairedWeight;

constexpr double moeTolerance = 1e-5;
// Hidden, latent and intermediate sizes are all 32, so a mixed-up axis shows in the values and not
// in the shapes.
constexpr int moeHidden = 32;
constexpr int latent = 32;        // L
constexpr int intermediate = 32;  // I
constexpr int experts = 16;

// The experts' tiles in memory; records the projections lent (and their layers) and can fail on one
// as a failed read does.
class FakeBackend : public testing::MatrixExpertTiles {
public:
    FakeBackend(const std::vector<PairedWeight>& w1, const std::vector<PairedWeight>& w2,
                const std::vector<PairedWeight>& w3) {
        testing::setExpertTiles(*this, std::nullopt, w1, w2, w3);
    }

    // The parameter experts hides the constant of the same name inside this method.
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        // Logged before the failure check, so a request that throws still appears in calls.
        calls.emplace_back(text(projection));
        layers.push_back(layer);
        // Thrown before compute runs, so the failing projection lends no tile at all.
        if (failOn && *failOn == projection) throw std::runtime_error("expert read failed");
        MatrixExpertTiles::forEachLandedGroup(layer, projection, experts, compute);
    }

    // calls and layers grow together: entry i of both describes the same request.
    std::vector<std::string> calls;
    std::vector<std::int64_t> layers;
    // Empty by default, which means no request fails.
    std::optional<ExpertProjection> failOn;
};

// Holds the layer's weights next to the paired values the reference reads. The expert matrices are
// absent from weights because the layer gets them from the backend.
struct MoEFixture {
    K3MoE::Weights weights;
    // Indexed by expert id, so position e must hold the matrices of expert e in all three vectors.
    std::vector<PairedWeight> w1, w2, w3;
    PairedWeight gate, bias, routedNorm;
    testing::PairedMXFP4 down, up, sharedGate, sharedUp, sharedDown;
};

MoEFixture seededMoE(std::uint32_t seed) {
    testing::SeededWeights make(seed);
    std::vector<PairedWeight> w1, w2, w3;
    for (int e = 0; e < experts; ++e) {
        w1.push_back(make.mxfp4Uniform(intermediate, latent, 0.3));
        // w2 maps back from the intermediate to the latent size, so its dimensions are the reverse
        // of those of w1 and w3.
        w2.push_back(make.mxfp4Uniform(latent, intermediate, 0.3));
        w3.push_back(make.mxfp4Uniform(intermediate, latent, 0.3));
    }
    const PairedWeight gate = make.uniform({experts, moeHidden}, 0.5);
    const PairedWeight bias = make.uniform({experts}, 0.1);
    const PairedWeight norm = make.between({latent}, 0.5, 1.5);
    // Rows are outputs and columns are inputs: down goes from hidden to latent, up from latent to
    // hidden. The shared expert works on the hidden size with an inner width of 64.
    auto down = make.mxfp4(latent, moeHidden, 122, 124);
    auto up = make.mxfp4(moeHidden, latent, 122, 124);
    auto sharedGate = make.mxfp4(64, moeHidden, 122, 124);
    auto sharedUp = make.mxfp4(64, moeHidden, 122, 124);
    auto sharedDown = make.mxfp4(moeHidden, 64, 122, 124);
    // Must be built before the return below moves down, up and the shared tensors into the
    // fixture, because it reads their weights.
    K3MoE::Weights weights{gate.array,
                           bias.array,
                           K3Projection::mxfp4(down.weights),
                           K3Projection::mxfp4(up.weights),
                           norm.array,
                           {K3Projection::mxfp4(sharedGate.weights), K3Projection::mxfp4(sharedUp.weights),
                            K3Projection::mxfp4(sharedDown.weights)}};
    // The initializers follow the field order. The last five have the same type, so a swapped pair
    // would still compile.
    return MoEFixture{std::move(weights),
                      std::move(w1),
                      std::move(w2),
                      std::move(w3),
                      gate,
                      bias,
                      norm,
                      std::move(down),
                      std::move(up),
                      std::move(sharedGate),
                      std::move(sharedUp),
                      std::move(sharedDown)};
}

// The layer computed by the float64 reference, expert by expert.
k3reference::Matrix referenceMoE(const k3reference::Matrix& x, const MoEFixture& f, const TinyK3Config& config) {
    using namespace k3reference;
    // For each row this gives the chosen expert ids and their weights; ids[t][j] and weights.at(t,
    // j) describe the same choice.
    const auto choice = routeFromLogits(timesTransposed(x, f.gate.matrix), f.bias.vector(), config.numExpertsPerToken,
                                        config.moeRenormalize, config.routedScalingFactor);
    // Routing reads the hidden rows, but the experts work on this latent projection of them.
    const Matrix down = timesTransposed(x, f.down.dense);
    Matrix weighted = Matrix::zeros(x.rows, latent);
    for (std::int64_t t = 0; t < x.rows; ++t) {
        const Matrix row = down.rowRange(t, 1);
        for (std::int64_t j = 0; j < config.numExpertsPerToken; ++j) {
            const auto id =
                static_cast<std::size_t>(choice.ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)]);
            // w1 and w3 both act on the latent row and meet in the gated activation; w2 then maps
            // the result back to the latent size.
            const Matrix activation =
                situGated(timesTransposed(row, f.w1[id].matrix), timesTransposed(row, f.w3[id].matrix), config.situBeta,
                          config.situLinearBeta);
            const Matrix expert = timesTransposed(activation, f.w2[id].matrix);
            // Adds up the weighted experts of the row. With two experts per token, each column
            // ends as weight 0 times expert 0 plus weight 1 times expert 1.
            for (std::int64_t c = 0; c < latent; ++c) weighted.at(t, c) += choice.weights.at(t, j) * expert.at(0, c);
        }
    }
    // The norm applies to the finished sum, not to the single experts, and the switch skips it
    // entirely.
    const Matrix normed =
        config.latentMoEUseNorm ? rmsNorm(weighted, f.routedNorm.vector(), config.rmsNormEps) : weighted;
    Matrix output = timesTransposed(normed, f.up.dense);
    // The shared expert reads the original hidden rows, without routing, down projection or norm.
    const Matrix shared =
        timesTransposed(situGated(timesTransposed(x, f.sharedGate.dense), timesTransposed(x, f.sharedUp.dense),
                                  config.situBeta, config.situLinearBeta),
                        f.sharedDown.dense);
    // Both matrices are rows by hidden size, so adding them value by value lines up.
    for (std::size_t i = 0; i < output.values.size(); ++i) output.values[i] += shared.values[i];
    return output;
}

struct MoECase {
    const char* name;
    bool routedNorm;
    friend std::ostream& operator<<(std::ostream& out, const MoECase& c) { return out << c.name; }
};

class MoEAgainstReference : public ::testing::TestWithParam<MoECase> {};

TEST_P(MoEAgainstReference, RoutesThroughTheBackendAndMatchesTheReference) {
    TinyK3Config config = testing::smallK3Config();
    config.latentMoEUseNorm = GetParam().routedNorm;
    const MoEFixture f = seededMoE(301);
    // The input has a seed of its own, apart from the one for the weights.
    testing::SeededWeights make(302);
    const PairedWeight x = make.uniform({3, moeHidden}, 1.0);
    FakeBackend backend(f.w1, f.w2, f.w3);

    // Layer 5 has no special role in the config used here; it is a recognizable number that has to
    // reach the backend unchanged.
    const auto result = K3MoE::forward(x.array, f.weights, backend, 5, config);
    // One request per projection for the whole batch, not one per row or expert. w2 comes last
    // because its input is the activation made from w1 and w3.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"w1", "w3", "w2"}));
    EXPECT_EQ(backend.layers, (std::vector<std::int64_t>{5, 5, 5}));
    // One hint for all three projections, as soon as routing is known.
    EXPECT_EQ(backend.prefetches, 1);
    EXPECT_EQ(result.output.shape(), (tensor::Shape{3, moeHidden}));
    // The axes are 3 rows, 2 chosen experts per row and the latent size, before weighting
    // collapses the middle one.
    EXPECT_EQ(result.trace.expertOutputs.shape(), (tensor::Shape{3, 2, latent}));
    EXPECT_EQ(result.trace.routedWeightedSum.shape(), (tensor::Shape{3, latent}));
    expectClose(hostValues(result.output), referenceMoE(x.matrix, f, config).values, moeTolerance, "moe output");
    if (!config.latentMoEUseNorm) {
        // With the norm off, the traced value must equal the weighted sum exactly, hence the zero
        // tolerance.
        expectClose(hostValues(result.trace.routedNorm), hostValues(result.trace.routedWeightedSum), 0.0, "norm off");
    }
}

INSTANTIATE_TEST_SUITE_P(RoutedNorms, MoEAgainstReference,
                         ::testing::Values(MoECase{"withRoutedNorm", true}, MoECase{"withoutRoutedNorm", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MoEFailures, ABackendErrorPassesOnAndStopsTheLayer) {
    const TinyK3Config config = testing::smallK3Config();
    const MoEFixture f = seededMoE(311);
    testing::SeededWeights make(312);
    const PairedWeight x = make.uniform({2, moeHidden}, 1.0);
    FakeBackend backend(f.w1, f.w2, f.w3);
    // w3 is the second request, so the failure strikes after w1 has been served and while w2 is
    // still to come.
    backend.failOn = ExpertProjection::w3;
    EXPECT_THROW(K3MoE::forward(x.array, f.weights, backend, 1, config), std::runtime_error);
    // w3 is listed because the backend logs before it throws. The missing w2 shows that the layer
    // asked for nothing after the error.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"w1", "w3"}));
}

}  // namespace
}  // namespace corvane
