// The gated DeltaNet against the float64 reference, its equivalences (decode, split blocks, kept
// position states), its evaluation points, estimates and refusals.
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4GatedDeltaNet.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenOperatorReference.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using namespace qwen4opstest;
namespace DN = Qwen4GatedDeltaNet;

// One set of seeded weights in two forms, arrays for the operator and doubles for the float64
// reference, so a test can run both on equal numbers.
struct Layer {
    DN::Geometry geometry{64, 2, 4, 16, 16, 4, 1e-6f};
    // Optional because the weights can only be built in the constructor body, once the matrices
    // exist.
    std::optional<DN::Weights> weights;
    qwenreference::DeltaNetLayer reference;

    // Tensors take seeds from seed + 1 to seed + 9, so no two share a random stream. The tests
    // space their layer seeds 100 apart, which keeps their layers distinct too.
    explicit Layer(std::uint32_t seed) {
        const auto& g = geometry;
        // For this geometry convDim is 128 and valueDim is 64; the refusal messages at the end of
        // the file rely on both numbers.
        const int H = 64, C = static_cast<int>(g.convDim()), V = static_cast<int>(g.valueDim()), Hv = 4, K = 4;
        auto [qkv, qkvR] = matrix(C, H, seed + 1, 0.3);
        auto [z, zR] = matrix(V, H, seed + 2, 0.3);
        auto [b, bR] = matrix(Hv, H, seed + 3, 0.3);
        auto [a, aR] = matrix(Hv, H, seed + 4, 0.3);
        auto [out, outR] = matrix(H, V, seed + 5, 0.3);
        const auto conv = seededValues(static_cast<size_t>(C * K), seed + 6, -0.6, 0.6);
        const auto aLog = seededValues(Hv, seed + 7, -1, 0.5);
        const auto dtBias = seededValues(Hv, seed + 8, -0.5, 0.5);
        const auto norm = seededValues(16, seed + 9, 0.5, 1.5);
        // The constructor checks shapes against g and throws on a mismatch, so a wrong size here
        // fails before any forward runs. The convolution is passed with its trailing axis of 1.
        weights.emplace(qkv, z, b, a, out, arrayOf(conv, {C, K, 1}), arrayOf(aLog, {Hv}), arrayOf(dtBias, {Hv}),
                        arrayOf(norm, {16}), g);
        // The order of these values must match the fields of DeltaNetLayer. The unquantized
        // tensors are rounded to float32 first, because that is what the arrays above hold.
        reference = {64,
                     2,
                     4,
                     16,
                     16,
                     4,
                     1e-6,
                     qkvR,
                     zR,
                     bR,
                     aR,
                     outR,
                     heldValues(conv, tensor::float32),
                     heldValues(aLog, tensor::float32),
                     heldValues(dtBias, tensor::float32),
                     heldValues(norm, tensor::float32)};
    }
};

// Flat row-major sizes: the convolution part has 3 * 128 = 384 values, one row less than the
// kernel is wide, and the recurrent part 4 * 16 * 16 = 1024.
qwenreference::DeltaNetState zeroReference(const DN::Geometry& g) {
    return {std::vector<double>(static_cast<size_t>((g.convKernel - 1) * g.convDim()), 0.0),
            std::vector<double>(static_cast<size_t>(g.valueHeads * g.keyHeadDim * g.valueHeadDim), 0.0)};
}

TEST(Qwen4GatedDeltaNet, MatchesTheReferenceAcrossTwoCalls) {
    const Layer layer(100);
    const auto x = heldValues(seededValues(20 * 64, 7, -1, 1), tensor::float32);
    // The split falls at 12 of 20 positions. The second reference call continues from what the
    // first left in refState, just as the second forward call is given out1.state.
    const std::vector<double> first(x.begin(), x.begin() + 12 * 64), second(x.begin() + 12 * 64, x.end());
    auto refState = zeroReference(layer.geometry);
    const auto ref1 = qwenreference::deltaNetForward(layer.reference, first, refState);
    const auto ref2 = qwenreference::deltaNetForward(layer.reference, second, refState);

    const auto out1 = DN::forward(arrayOf(first, {12, 64}), *layer.weights, layer.geometry, std::nullopt, 0);
    const auto out2 = DN::forward(arrayOf(second, {8, 64}), *layer.weights, layer.geometry, out1.state, 0);
    // The allowed error is the absolute part plus the relative part times the expected size:
    // 2.2e-4 for an expected value of 1.
    expectNear(valuesOf(out1.output), ref1, 2e-4, 2e-5);
    expectNear(valuesOf(out2.output), ref2, 2e-4, 2e-5);
    expectNear(valuesOf(out2.state.recurrent), refState.recurrent, 1e-4, 1e-5);
    expectNear(valuesOf(out2.state.convInputs), refState.convInputs, 1e-5, 1e-6);
    // The count runs on from the state passed in, 12 + 8.
    EXPECT_EQ(out2.state.positions, 20);

    // One call over the whole block equals the two calls.
    const auto whole = DN::forward(arrayOf(x, {20, 64}), *layer.weights, layer.geometry, std::nullopt, 0);
    auto joined = valuesOf(out1.output);
    const auto tail = valuesOf(out2.output);
    joined.insert(joined.end(), tail.begin(), tail.end());
    expectNear(valuesOf(whole.output), joined, 1e-5, 1e-6);
}

TEST(Qwen4GatedDeltaNet, OnePositionForwardEqualsDecodeOfEitherShape) {
    const Layer layer(200);
    const auto x = seededValues(64, 9);
    const auto forward = DN::forward(arrayOf(x, {1, 64}), *layer.weights, layer.geometry, std::nullopt, 0);
    for (const auto& shape : {tensor::Shape{64}, tensor::Shape{1, 64}}) {
        const auto [output, state] = DN::decode(arrayOf(x, shape), *layer.weights, layer.geometry, std::nullopt);
        // Exact equality, with no tolerance: decode must give the same numbers as a one-position
        // forward, whichever of the two shapes it gets.
        EXPECT_EQ(valuesOf(output), valuesOf(forward.output));
        EXPECT_EQ(valuesOf(state.recurrent), valuesOf(forward.state.recurrent));
        EXPECT_EQ(state.positions, 1);
    }
}

TEST(Qwen4GatedDeltaNet, KeptPositionStatesResumeAsIfTheBlockEndedThere) {
    const Layer layer(300);
    const auto x = seededValues(6 * 64, 11);
    // Keeping 3 of 6 positions yields the states after 4, 5 and 6 positions, oldest first, so
    // entry i is compared with a run over the first 4 + i positions.
    const auto full = DN::prefill(arrayOf(x, {6, 64}), *layer.weights, layer.geometry, std::nullopt, 3);
    ASSERT_EQ(full.positionStates.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const int upTo = 4 + static_cast<int>(i);
        const std::vector<double> prefix(x.begin(), x.begin() + upTo * 64);
        const auto shorter = DN::forward(arrayOf(prefix, {upTo, 64}), *layer.weights, layer.geometry, std::nullopt, 0);
        const auto& kept = full.positionStates[i];
        EXPECT_EQ(kept.positions, upTo);
        // The convolution inputs must match exactly, while the recurrent state may differ slightly
        // between a longer and a shorter block.
        EXPECT_EQ(valuesOf(kept.convInputs), valuesOf(shorter.state.convInputs));
        expectNear(valuesOf(kept.recurrent), valuesOf(shorter.state.recurrent), 1e-6, 1e-7);
    }
    // Asking for more states than there are positions is allowed and gives one per position, here
    // 6 for a request of 9.
    EXPECT_EQ(DN::forward(arrayOf(x, {6, 64}), *layer.weights, layer.geometry, std::nullopt, 9).positionStates.size(),
              6u);
    // A zero state and an absent state agree.
    const auto zero = DN::forward(arrayOf(x, {6, 64}), *layer.weights, layer.geometry,
                                  DN::zeroState(layer.geometry, tensor::float32), 0);
    EXPECT_EQ(valuesOf(zero.output), valuesOf(full.output));
}

TEST(Qwen4GatedDeltaNet, EvaluatesEverySixteenPositionsOnlyPastSixteen) {
    const Layer layer(400);
    // The callback gets zero-based positions, so the end of the first sixteen is 15. A block of 16
    // reports nothing, 17 reports 15 but not its last position, and 48 reports 47, which is its
    // last.
    for (const auto& [T, expected] :
         std::vector<std::pair<int, std::vector<std::int64_t>>>{{16, {}}, {17, {15}}, {48, {15, 31, 47}}}) {
        std::vector<std::int64_t> points;
        DN::forward(arrayOf(seededValues(static_cast<size_t>(T) * 64, 13), {T, 64}), *layer.weights, layer.geometry,
                    std::nullopt, 0, 16, [&](std::int64_t t) { points.push_back(t); });
        EXPECT_EQ(points, expected) << "T = " << T;
    }
}

// Returns the text so that tests can compare whole messages. Only this error type is caught;
// another exception escapes and fails the test.
template <typename Call>
std::string deltaNetError(Call&& call) {
    try {
        call();
    } catch (const Qwen4GatedDeltaNetError& error) {
        return error.what();
    }
    return "no error";
}

TEST(Qwen4GatedDeltaNet, RefusalsNameTheRuleAndChangeNothing) {
    const Layer layer(500);
    const auto& g = layer.geometry;
    const auto& w = *layer.weights;
    // Works on a copy, so g stays valid for the cases that follow. The other geometry cases also
    // reset bad from g, so each breaks one rule at a time.
    auto withEps = [&](float eps) {
        auto bad = g;
        bad.eps = eps;
        return deltaNetError([&] { bad.validate(); });
    };
    // Infinity is positive, and NaN compares false with everything, so a sign test alone would not
    // refuse both.
    for (const float eps :
         {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_EQ(withEps(eps), "Qwen4 Gated DeltaNet geometry: eps must be finite and positive");
    }
    auto bad = g;
    bad.valueHeads = 3;
    EXPECT_EQ(deltaNetError([&] { bad.validate(); }),
              "Qwen4 Gated DeltaNet geometry: 3 value heads are not a whole multiple of 2 key heads");
    bad = g;
    bad.keyHeadDim = 0;
    EXPECT_EQ(deltaNetError([&] { bad.validate(); }),
              "Qwen4 Gated DeltaNet geometry: keyHeadDim must be positive, got 0");
    bad = g;
    bad.convKernel = 1;
    EXPECT_EQ(deltaNetError([&] { bad.validate(); }),
              "Qwen4 Gated DeltaNet geometry: the convolution kernel must be at least 2 wide, got 1");
    bad = g;
    // Head counts and head size of 2^40 multiply to 2^80, far beyond int64. Equal head counts keep
    // the multiple rule satisfied, so the refusal must come from the sizes; the wording is left
    // open.
    bad.keyHeads = bad.valueHeads = std::int64_t{1} << 40;
    bad.keyHeadDim = std::int64_t{1} << 40;
    EXPECT_NE(deltaNetError([&] { bad.validate(); }), "no error");

    EXPECT_EQ(deltaNetError([&] {
                  // The message reports two axes although the layer passed three, so Weights keeps
                  // the convolution as [128, 4], and transposing that gives the refused [4, 128].
                  DN::Weights(w.inProjQKV, w.inProjZ, w.inProjB, w.inProjA, w.outProj, tensor::transpose(w.conv),
                              w.aLog, w.dtBias, w.normWeight, g);
              }),
              "Qwen4 Gated DeltaNet weights: conv1d.weight is [4, 128], the geometry needs [128, 4] or [128, 4, 1]");
    EXPECT_EQ(deltaNetError([&] {
                  // The 64 x 64 matrix is valid in its own place and wrong only where 128 x 64 is
                  // needed.
                  DN::Weights(w.inProjZ, w.inProjZ, w.inProjB, w.inProjA, w.outProj, w.conv, w.aLog, w.dtBias,
                              w.normWeight, g);
              }),
              "Qwen4 Gated DeltaNet weights: in_proj_qkv is 64 x 64, the geometry needs 128 x 64");
    EXPECT_EQ(deltaNetError([&] {
                  // dtBias has the four entries that aLog needs, so that swap passes the shape
                  // check and the refusal names the norm, which needs 16.
                  DN::Weights(w.inProjQKV, w.inProjZ, w.inProjB, w.inProjA, w.outProj, w.conv, w.dtBias, w.dtBias,
                              w.dtBias, g);
              }),
              "Qwen4 Gated DeltaNet weights: norm.weight is [4], the geometry needs [16]");

    const auto x = arrayOf(seededValues(2 * 65, 3), {2, 65});
    EXPECT_EQ(deltaNetError([&] { DN::forward(x, w, g, std::nullopt, 0); }),
              "Qwen4 Gated DeltaNet input: x must be [T, 64] with T at least 1; got [2, 65]");
    // Both dtypes take two bytes per value, so the check has to compare the dtypes themselves and
    // not their sizes.
    const auto bf16State = DN::zeroState(g, tensor::bfloat16);
    const auto x16 = arrayOf(seededValues(64, 3), {1, 64}, tensor::float16);
    EXPECT_EQ(deltaNetError([&] { DN::forward(x16, w, g, bf16State, 0); }),
              "Qwen4 Gated DeltaNet state: conv inputs are bfloat16 and the activations float16; a state carries "
              "the activation dtype it was made with");
    // A negative count is refused, unlike one larger than the block, which is cut down to the
    // block length.
    EXPECT_EQ(deltaNetError([&] {
                  DN::prefill(arrayOf(seededValues(64, 3), {1, 64}), w, g, std::nullopt, -1);
              }),
              "Qwen4 Gated DeltaNet input: cannot keep -1 position states");
    EXPECT_EQ(deltaNetError([&] {
                  DN::decode(arrayOf(seededValues(128, 3), {2, 64}), w, g, std::nullopt);
              }),
              "Qwen4 Gated DeltaNet input: decode takes one position, [1, hidden] or [hidden]; got [2, 64]");
    // The refused forward call above was given this state and must leave its position count at
    // zero.
    EXPECT_EQ(bf16State.positions, 0);
}

}  // namespace
}  // namespace corvane
