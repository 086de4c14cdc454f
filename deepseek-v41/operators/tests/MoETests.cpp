/*
 * Runs the mixture-of-experts feed-forward on a generated block and compares it with a float64
 * reference. feedForward chains the operators: the router's ids and weights drive the routed sum,
 * the shared expert reads the same hidden states, and the two parts are added. Weights and inputs
 * exist in two forms made from one plan or seed, tensors for the operators and matrices for the
 * reference. The other tests pin the shared expert's clamp, the dtypes and the exact refusal
 * texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "deepseek-v41/operators/DeepSeekV41SharedExpert.hpp"
#include "deepseek-v41/operators/tests/V41ExpertTestSupport.hpp"
#include "deepseek-v41/operators/tests/V41RefusalTestSupport.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"

namespace corvane {
namespace {

using namespace v41test;
using tensor::array;
using Projection = DeepSeekV41ExpertProjection;
using Matrix = DeepSeekV41BlockMatrix;

// The shared expert's projections in the order forward takes them: gate, down, up. The reference's
// swiGLUExpert takes gate, up, down, so the second and third arguments swap between the two sides.
struct Shared {
    BlockFP8Weights w1 = weights(plannedMatrix("layers00", Matrix::sharedExpertGate));
    BlockFP8Weights w2 = weights(plannedMatrix("layers00", Matrix::sharedExpertDown));
    BlockFP8Weights w3 = weights(plannedMatrix("layers00", Matrix::sharedExpertUp));
};

// The block's feed-forward as the model composes it: the routing (temperature 1), the routed
// experts' sum and the shared expert, added in the hidden states' dtype.
struct FeedForward {
    array routed = array(0.0f);
    array shared = array(0.0f);
    array combined = array(0.0f);
    DeepSeekV41Router::Selection selection;
};
// routeScale goes only to the router, so it reaches the routed sum through the selection weights
// and leaves the shared expert unscaled. The same limit goes to the routed and the shared experts.
FeedForward feedForward(const array& hidden, const array& gate, const array& bias, std::int64_t E, std::int64_t k,
                        bool normalize, DeepSeekV41RoutedExpertSource& source, float routeScale, float limit,
                        const Shared& shared, DeepSeekV41ExpertActivation activation) {
    FeedForward out;
    out.selection = DeepSeekV41Router::select(hidden, gate, bias, E, k, normalize, nullptr, routeScale,
                                              DeepSeekV41Router::defaultTemperature);
    out.routed = DeepSeekV41RoutedExperts::apply(hidden, out.selection.ids, out.selection.weights, source, activation,
                                                 limit, false, nullptr);
    out.shared = DeepSeekV41SharedExpert::forward(hidden, shared.w1, shared.w2, shared.w3, activation, false, limit);
    // The parts are added before the cast, so with bfloat16 hidden states their float32 sum is
    // rounded once instead of each part being rounded first.
    out.combined = tensor::astype(tensor::add(out.routed, out.shared), hidden.dtype());
    return out;
}

std::int64_t expertCount() { return plannedBlock().experts; }
std::int64_t hiddenSize() { return plannedBlock().dim; }

// The whole MoE on a generated block against the float64 composite: identical ids where the
// reference margin exceeds 1e-3 (asserted first), then routed, shared and combined within 1e-3.
TEST(V41MoETest, GeneratedBlockMatchesTheReferenceComposite) {
    const std::int64_t T = 4, D = hiddenSize(), E = expertCount(), k = 2;
    const Seeded hidden = seeded(51, {i32(T), i32(D)}, -1, 1);
    const Seeded gate = seeded(52, {i32(E), i32(D)}, -0.2, 0.2);
    const Seeded bias = seeded(53, {i32(E)}, -0.05, 0.05);
    const Shared shared;
    {
        auto source = memorySource();
        const FeedForward out = feedForward(hidden.array, gate.array, bias.array, E, k, true, *source, 1.5f, 0.0f,
                                            shared, DeepSeekV41ExpertActivation::exact);
        // The scores are hidden times the transposed gate, one row of E scores per token.
        // Normalization and the 1.5 scale must match the operator call above, or the weights
        // differ even where the ids agree.
        const auto choice =
            v41reference::routeTokens(v41reference::multiplyTransposed(hidden.matrix, gate.matrix).values, T, E,
                                      bias.matrix.values, k, true, 1.5);
        const auto sharedGate = referenceWeights(plannedMatrix("layers00", Matrix::sharedExpertGate));
        const auto sharedDown = referenceWeights(plannedMatrix("layers00", Matrix::sharedExpertDown));
        const auto sharedUp = referenceWeights(plannedMatrix("layers00", Matrix::sharedExpertUp));
        std::vector<double> ours, ref;
        const std::vector<double> combined = hostDoubles(out.combined);
        for (std::int64_t t = 0; t < T; ++t) {
            const auto i = static_cast<std::size_t>(t);
            // With a margin this small, rounding could pick another expert without being wrong.
            // The token is left out of both ours and ref, which keeps the two lists aligned.
            if (choice.relativeMargins[i] <= 1e-3) continue;
            ASSERT_EQ(out.selection.ids[i], choice.ids[i]) << "token " << t;
            // The row starts as the shared expert's output at weight 1, and the loop adds each
            // chosen expert at its routing weight. The 0.0 limit matches the one given to
            // feedForward.
            std::vector<double> row =
                v41reference::swiGLUExpert(hidden.matrix.row(t), sharedGate, sharedUp, sharedDown, 0.0, 1.0);
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t e = choice.ids[i][static_cast<std::size_t>(j)];
                const auto y = v41reference::swiGLUExpert(
                    hidden.matrix.row(t), plannedBlock().matrix(Projection::gate, e),
                    plannedBlock().matrix(Projection::up, e), plannedBlock().matrix(Projection::down, e), 0.0,
                    choice.weights[i][static_cast<std::size_t>(j)]);
                for (std::size_t d = 0; d < row.size(); ++d) row[d] += y[d];
            }
            ref.insert(ref.end(), row.begin(), row.end());
            // combined is flat with D values per token, so token 2 occupies positions 2D up to,
            // but not including, 3D.
            ours.insert(ours.end(), combined.begin() + t * D, combined.begin() + (t + 1) * D);
        }
        // If every token fell under the margin, nothing would have been compared; that must fail,
        // not pass.
        ASSERT_FALSE(ref.empty());
        EXPECT_LE(relativeDifference(ours, ref), 1e-3);
    }
}

TEST(V41MoETest, SharedExpertMatchesTheReferenceWithAndWithoutAClamp) {
    const Shared shared;
    const Seeded hidden = seeded(54, {3, i32(hiddenSize())}, -1, 1);
    const auto g = referenceWeights(plannedMatrix("layers00", Matrix::sharedExpertGate));
    const auto d = referenceWeights(plannedMatrix("layers00", Matrix::sharedExpertDown));
    const auto u = referenceWeights(plannedMatrix("layers00", Matrix::sharedExpertUp));
    std::vector<std::vector<float>> outputs;
    // A limit of 0 leaves the activations unclamped. Each limit goes to operator and reference
    // alike, and both outputs are kept so that they can be compared with each other at the end.
    for (const float limit : {0.0f, 1.5f}) {
        SCOPED_TRACE(limit);
        const array out = DeepSeekV41SharedExpert::forward(hidden.array, shared.w1, shared.w2, shared.w3,
                                                           DeepSeekV41ExpertActivation::exact, false, limit);
        EXPECT_EQ(out.dtype(), tensor::float32);
        std::vector<double> ref;
        for (std::int64_t t = 0; t < 3; ++t) {
            const auto row = v41reference::swiGLUExpert(hidden.matrix.row(t), g, u, d, limit, 1.0);
            ref.insert(ref.end(), row.begin(), row.end());
        }
        EXPECT_LE(relativeDifference(hostDoubles(out), ref), 1e-5);
        outputs.push_back(hostFloats(out));
    }
    EXPECT_NE(outputs[0], outputs[1]);  // the limit clamps some of these rows
}

TEST(V41MoETest, BFloat16HiddenGivesBFloat16CombinedAndFloat32Parts) {
    const Shared shared;
    const std::int64_t D = hiddenSize(), E = expertCount();
    const array hidden = tensor::astype(seeded(55, {2, i32(D)}).array, tensor::bfloat16);
    auto source = memorySource();
    // Only dtypes are checked here, so a zero bias and a route scale of 1 are enough.
    const FeedForward out =
        feedForward(hidden, seeded(56, {i32(E), i32(D)}).array, tensor::zeros({i32(E)}, tensor::float32), E, 2, true,
                    *source, 1.0f, 0.0f, shared, DeepSeekV41ExpertActivation::exact);
    EXPECT_EQ(out.combined.dtype(), tensor::bfloat16);
    EXPECT_EQ(out.routed.dtype(), tensor::float32);
    EXPECT_EQ(out.shared.dtype(), tensor::float32);
}

TEST(V41MoETest, SharedExpertRefusalsWithTheirCases) {
    const Shared shared;
    const std::int64_t D = hiddenSize();
    const std::int64_t I = shared.w1.outFeatures();
    const array hidden = seeded(59, {2, i32(D)}).array;
    const auto codes = [](std::int64_t rows, std::int64_t cols) {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(rows * cols), 0x38);  // 1.0
    };
    // One scale byte per block, with partial blocks rounded up: 33 rows at block 32 give (33 + 31)
    // / 32 = 2 block rows.
    const auto grid = [](std::int64_t rows, std::int64_t cols, std::int64_t block) {
        return std::vector<std::uint8_t>(
            static_cast<std::size_t>(((rows + block - 1) / block) * ((cols + block - 1) / block)), 127);
    };
    // The 32 extra columns are one whole block, so the grid stays acceptable and only the
    // composition with w1 and w3 fails. coarseUp is the opposite: its shape fits and only its grid
    // is off.
    const BlockFP8Weights wideDown = BlockFP8Weights::copying(codes(D, I + 32), grid(D, I + 32, 32), D, I + 32, 32, 32);
    const BlockFP8Weights coarseUp = BlockFP8Weights::copying(codes(I, D), grid(I, D, 128), I, D, 128, 128);
    // Builds a call to run later from the case table. x and limit are captured by value because a
    // temporary argument and the limit parameter are gone by then. w2 and w3 are captured by
    // reference, so the matrices passed in must outlive the cases.
    const auto forward = [&](const array& x, const BlockFP8Weights& w2, const BlockFP8Weights& w3, float limit) {
        return [&, x, limit] {
            DeepSeekV41SharedExpert::forward(x, shared.w1, w2, w3, DeepSeekV41ExpertActivation::exact, false, limit);
        };
    };
    const std::string Dt = std::to_string(D), It = std::to_string(I);
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"empty input", forward(tensor::zeros({0, i32(D)}, tensor::float32), shared.w2, shared.w3, 0),
         v41Text(v41Experts, "shared expert: input must be a non-empty [tokens, dim] matrix, got [0, " + Dt + "]")},
        {"down one block wider", forward(hidden, wideDown, shared.w3, 0),
         v41Text(v41Experts, "shared expert: w1 " + It + "x" + Dt + ", w2 " + Dt + "x" + std::to_string(I + 32) +
                                 " and w3 " + It + "x" + Dt + " do not compose over a " + Dt + "-wide hidden state")},
        {"negative limit", forward(hidden, shared.w2, shared.w3, -1.0f),
         v41Text(v41Experts, "shared expert: SwiGLU limit must be finite and nonnegative")},
        {"NaN limit", forward(hidden, shared.w2, shared.w3, NAN),
         v41Text(v41Experts, "shared expert: SwiGLU limit must be finite and nonnegative")},
        {"coarse up grid", forward(hidden, shared.w2, coarseUp, 0),
         v41Text(v41UnsupportedArchitecture, "shared expert weights must use a 32x32 scale grid; got 128x128")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, so rewording a refusal or changing which check fires first
        // breaks the case.
        EXPECT_EQ(v41Failure(c.body), c.expected);
    }
}

}  // namespace
}  // namespace corvane
