// The gated residual mixer under its three inject kinds against the float64 reference in float32
// and bfloat16, the update, and the weight and input refusals.
#include <functional>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4GatedResidual.hpp"
#include "qwen4/operators/tests/OperatorTestArrays.hpp"
#include "qwen4/reference/QwenBlockReference.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace mixertest {

using namespace qwen4opstest;
namespace GR = Qwen4GatedResidual;
using Kind = GR::Inject::Kind;

// A residual row holds S streams of D values side by side, so W = 4 * 32 = 128. The refusal
// messages further down spell these sizes out as literals, so changing a constant means changing
// those texts too.
constexpr int S = 4, D = 32, W = S * D, rank = 32;

// Holds one set of seeded weights twice: as the operator's `weights` and as plain doubles for the
// reference. Both sides must come from the same draw, or the comparison would measure the data
// instead of the mixer. `inject` stays empty unless the kind is separate.
struct Mixer {
    // Optional because it can be built only at the end of the constructor, once the kind has
    // settled the shape of down and the inject argument.
    std::optional<GR::Weights> weights;
    std::vector<double> norm, down, up, inject;
    qwenreference::MixerInject kind;

    // The norm weight in the activations' dtype, as checkpoints store it.
    Mixer(Kind k, Qwen4NormWeightConvention convention, tensor::Dtype dtype) {
        // The stored norm weights are centred one apart: folded draws from 0.7 to 1.3, offsetOne
        // from -0.3 to 0.3.
        const double shift = convention == Qwen4NormWeightConvention::folded ? 1.0 : 0.0;
        norm = heldValues(seededValues(W, 201, shift - 0.3, shift + 0.3), dtype);
        // The merged kind appends one inject row per stream to down, giving 32 + 4 = 36 rows. The
        // other kinds keep down at exactly `rank` rows, which the weight checks insist on.
        auto [downW, downR] = matrix(k == Kind::mergedIntoDown ? rank + S : rank, W, 202, 0.4);
        auto [upW, upR] = matrix(W, rank, 203, 0.4);
        down = downR, up = upR;
        GR::Inject how = GR::Inject::none();
        kind = qwenreference::MixerInject::none;
        if (k == Kind::mergedIntoDown) {
            how = GR::Inject::mergedIntoDown();
            kind = qwenreference::MixerInject::mergedIntoDown;
        } else if (k == Kind::separate) {
            // The separate inject matrix has one row per stream and reads the full residual width,
            // so it is 4x128.
            auto [injectW, injectR] = matrix(S, W, 204, 0.4);
            inject = injectR;
            how = GR::Inject::separate(injectW);
            kind = qwenreference::MixerInject::separate;
        }
        weights.emplace(arrayOf(norm, {W}, dtype), downW, upW, how, S, D);
    }
};

class Qwen4GatedResidualMix
    : public ::testing::TestWithParam<std::tuple<Kind, Qwen4NormWeightConvention, tensor::Dtype>> {};

TEST_P(Qwen4GatedResidualMix, MatchesTheReference) {
    const auto [kind, convention, dtype] = GetParam();
    const Mixer mixer(kind, convention, dtype);
    const bool bf16 = dtype == tensor::bfloat16;
    // The reference reads the same `h` that fills the operator's array, already passed through
    // `heldValues` for the dtype, so input rounding does not count as operator error.
    const auto h = heldValues(seededValues(5 * W, 205, -2, 2), dtype);
    const auto out = GR::mix(arrayOf(h, {5, W}, dtype), *mixer.weights, convention, 1e-6f);
    const auto expected = qwenreference::mixer(h, S, D, mixer.norm, convention == Qwen4NormWeightConvention::offsetOne,
                                               1e-6, mixer.down, mixer.up, rank, mixer.kind, mixer.inject, bf16);
    EXPECT_EQ(out.mixed.dtype(), dtype);
    EXPECT_EQ(out.mixed.shape(), (tensor::Shape{5, D}));
    // bfloat16 carries 8 significant bits, so one rounding can already cost about 0.4 percent. The
    // wider bound leaves room for several of them in a row.
    const double tolerance = bf16 ? 3e-2 : 1e-4;
    expectNear(valuesOf(out.mixed), expected.mixed, tolerance, tolerance);
    // An assertion rather than an expectation, because the optionals are dereferenced below. Kind
    // none yields no gains on either side, and its test ends at the next line since there is
    // nothing to update with.
    ASSERT_EQ(out.inject.has_value(), expected.gains.has_value());
    if (!out.inject) return;
    const auto gains = valuesOf(*out.inject);
    expectNear(gains, *expected.gains, tolerance, tolerance);
    for (const double g : gains) {
        EXPECT_GT(g, 0.0);
        EXPECT_LT(g, 2.0);
    }
    const auto branch = heldValues(seededValues(5 * D, 206), dtype);
    // The operator and the reference both take the gains that `mix` just returned, so an error in
    // the gains cannot show up as an error of the update.
    const auto updated = GR::update(arrayOf(h, {5, W}, dtype), arrayOf(branch, {5, D}, dtype), *out.inject);
    expectNear(valuesOf(updated), qwenreference::mixerUpdate(h, branch, gains, S, D), tolerance, tolerance);
}

// Three kinds, two conventions and two dtypes make 12 tests, with names such as
// mergedFoldedBFloat16.
INSTANTIATE_TEST_SUITE_P(Kinds, Qwen4GatedResidualMix,
                         ::testing::Combine(::testing::Values(Kind::separate, Kind::mergedIntoDown, Kind::none),
                                            ::testing::Values(Qwen4NormWeightConvention::offsetOne,
                                                              Qwen4NormWeightConvention::folded),
                                            ::testing::Values(tensor::float32, tensor::bfloat16)),
                         [](const auto& info) {
                             const Kind k = std::get<0>(info.param);
                             return std::string(k == Kind::separate         ? "separate"
                                                : k == Kind::mergedIntoDown ? "merged"
                                                                            : "none") +
                                    (std::get<1>(info.param) == Qwen4NormWeightConvention::folded ? "Folded"
                                                                                                  : "OffsetOne") +
                                    (std::get<2>(info.param) == tensor::bfloat16 ? "BFloat16" : "Float32");
                         });

// With one stream the residual is as wide as the branch, W = D = 32, so the update can be checked
// against a plain sum without the reference.
TEST(Qwen4GatedResidual, ZeroLogitGivesGainOneAndSingleStreamAddsItsGain) {
    // A zero separate inject matrix gives logits 0, so every gain is exactly 1.
    auto [downW, downR] = matrix(rank, D, 210, 0.4);
    auto [upW, upR] = matrix(D, rank, 211, 0.4);
    // One row of 32 values is a single quantization group of 32. The three arrays returned are
    // handed to `AffineWeights` in the same order.
    const auto q = tensor::quantize(tensor::zeros({1, D}, tensor::bfloat16), 32, 4);
    const GR::Weights w(arrayOf(std::vector<double>(D, 0.0), {D}), downW, upW,
                        GR::Inject::separate(AffineWeights(q[0], q[1], q[2], 32, 4)), 1, D);
    const auto h = seededValues(3 * D, 212);
    const auto out = GR::mix(arrayOf(h, {3, D}), w, Qwen4NormWeightConvention::offsetOne, 1e-6f);
    // Compared for equality, without a tolerance: the gain for a zero logit must be 1 itself, not
    // a value near it.
    EXPECT_EQ(valuesOf(*out.inject), std::vector<double>(3, 1.0));
    const auto branch = seededValues(3 * D, 213);
    const auto updated = valuesOf(GR::update(arrayOf(h, {3, D}), arrayOf(branch, {3, D}), *out.inject));
    std::vector<double> sum(h.size());
    // Each term is cut to float before adding, so the expected sum is a float32 addition like the
    // one on the arrays, not a more precise double sum.
    for (size_t i = 0; i < h.size(); ++i) sum[i] = static_cast<float>(h[i]) + static_cast<float>(branch[i]);
    expectNear(updated, sum, 1e-6, 1e-6);
}

// `call` is stored rather than run, so the throwing expression executes inside the test body and
// not while the suite is being registered.
struct RefusalCase {
    const char* name;
    std::function<void()> call;
    std::string message;
};

class Qwen4GatedResidualRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Qwen4GatedResidualRefusals, NameTheRule) {
    EXPECT_EQ(operatorInputMessage(GetParam().call), GetParam().message);
}

// The defaults fit together when both row counts equal `rank` and inject is none, so a case can
// break a single rule by changing one argument.
GR::Weights weightsWith(int downRows, int upIn, GR::Inject inject, int normLength = W, std::int64_t streams = S) {
    return GR::Weights(tensor::zeros({normLength}), matrix(downRows, W, 220, 0.4).first,
                       matrix(W, upIn, 221, 0.4).first, std::move(inject), streams, D);
}

// In streamsOverflow, INT64_MAX / 8 streams times 32 is about four times INT64_MAX. The product
// S*D does not fit in 64 bits, and the case expects the same message as zero streams.
INSTANTIATE_TEST_SUITE_P(
    Checks, Qwen4GatedResidualRefusals,
    ::testing::Values(
        RefusalCase{"noStreams", [] { weightsWith(rank, rank, GR::Inject::none(), W, 0); },
                    "a mixer needs streams and a hidden size"},
        RefusalCase{"streamsOverflow", [] { weightsWith(rank, rank, GR::Inject::none(), W, INT64_MAX / 8); },
                    "a mixer needs streams and a hidden size"},
        RefusalCase{"normLength", [] { weightsWith(rank, rank, GR::Inject::none(), W + 1); },
                    "hc_norm weight [129] is not [128]"},
        RefusalCase{"upOutFeatures",
                    [] {
                        // Built directly because `weightsWith` fixes up's output at W. Here it is
                        // 128 - 32 = 96.
                        GR::Weights(tensor::zeros({W}), matrix(rank, W, 220, 0.4).first,
                                    matrix(W - 32, rank, 221, 0.4).first, GR::Inject::none(), S, D);
                    },
                    "mixer down 32x128 and up 96x32 do not fit S*D = 128"},
        RefusalCase{"mergedShort", [] { weightsWith(35, 32, GR::Inject::mergedIntoDown()); },
                    "merged inject: down has 35 rows, rank 32 plus 4 inject rows is 36"},
        RefusalCase{"separateWrongInject",
                    [] { weightsWith(rank, rank, GR::Inject::separate(matrix(S + 1, W, 222, 0.4).first)); },
                    "split inject: down has 32 rows for rank 32, inject is 5x128"},
        RefusalCase{"separateDownHasInjectRows",
                    [] { weightsWith(rank + S, rank, GR::Inject::separate(matrix(S, W, 222, 0.4).first)); },
                    "split inject: down has 36 rows for rank 32, inject is 4x128"},
        RefusalCase{"finalWithInjectRows", [] { weightsWith(rank + S, rank, GR::Inject::none()); },
                    "final mixer: down has 36 rows for rank 32"},
        RefusalCase{"mixWideResidual",
                    [] {
                        // The weights are valid, so the message has to come from `mix` itself,
                        // which sees rows one value too wide.
                        GR::mix(tensor::zeros({2, W + 1}), weightsWith(rank, rank, GR::Inject::none()),
                                Qwen4NormWeightConvention::offsetOne, 1e-6f);
                    },
                    "hyper-connection input [2, 129] is not [T, 128]"},
        RefusalCase{"updateRowCounts",
                    [] {
                        // Residual and inject agree on 2 rows and the branch has 3. All widths are
                        // right, so the row count alone triggers the refusal.
                        GR::update(tensor::zeros({2, W}), tensor::zeros({3, D}), tensor::zeros({2, S}));
                    },
                    "update: residual [2, 128], branch [3, 32], inject [2, 4]"},
        RefusalCase{"updateWidths",
                    [] {
                        // The row counts agree, but 5 gains do not match the 128 / 32 = 4 streams
                        // implied by the residual and the branch.
                        GR::update(tensor::zeros({2, W}), tensor::zeros({2, D}), tensor::zeros({2, S + 1}));
                    },
                    "update: residual [2, 128], branch [2, 32], inject [2, 5]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace mixertest
}  // namespace corvane
