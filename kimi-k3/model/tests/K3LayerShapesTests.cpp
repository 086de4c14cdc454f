/*
 * Pins two contracts of the layer weight records: which shapes checkLayerShapes accepts for a
 * configuration, and the order in which arrays() lists the weights. All weights are zeros, since
 * only shapes and array ids are examined. Each table row edits a fresh attention half that holds
 * both KDA and MLA weights, and a refused row expects an error with the tensor's path, the
 * expected shape and the shape found. The listing tests then compare ids at chosen positions.
 */
#include "kimi-k3/model/K3LayerShapes.hpp"

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/ops/Creation.hpp"

namespace corvane {
namespace {

// Converts the plain int list to the tensor library's shape type, so that the tables can use brace
// lists.
tensor::array zerosOf(std::vector<int> shape) { return tensor::zeros(tensor::Shape(shape.begin(), shape.end())); }

// The small geometry: H 2, D 16, K 4; n 2 with F 16, G 8, Dv 16, r 16, qr 24, h 32.
K3KDA::Weights kdaWeights() {
    // Filled by position, so the order must follow the record's fields. 32 is both h and H·D =
    // 2·16, and each tap matrix has one row of K = 4 taps per channel. The empty last member adds
    // nothing to the 14 arrays counted in the listing test.
    return {zerosOf({32, 32}), zerosOf({32, 32}), zerosOf({32, 32}), zerosOf({32, 4}),  zerosOf({32, 4}),
            zerosOf({32, 4}),  zerosOf({4, 32}),  zerosOf({32, 4}),  zerosOf({2, 32}),  zerosOf({32, 32}),
            zerosOf({2}),      zerosOf({32}),     zerosOf({16}),     zerosOf({32, 32}), {}};
}

K3MLA::Weights mlaWeights() {
    // Per head, a query takes F + G = 16 + 8 = 24 rows and a key with its value F + Dv = 16 + 16 =
    // 32, so two heads give 48 and 64. The fourth matrix's 24 rows are r + G = 16 + 8, equal to qr
    // only by coincidence.
    return {zerosOf({24, 32}), zerosOf({24}),     zerosOf({48, 24}), zerosOf({24, 32}),
            zerosOf({16}),     zerosOf({64, 16}), zerosOf({32, 32}), zerosOf({32, 32})};
}

TinyK3AttentionWeights attentionWith(std::optional<K3KDA::Weights> kda, std::optional<K3MLA::Weights> mla) {
    return {zerosOf({32}), zerosOf({32}), std::move(kda), std::move(mla)};
}

// One edit to the attention half, with the error it must cause; an empty refusal means the edited
// half is accepted.
struct ShapeCase {
    const char* name;
    std::function<void(TinyK3AttentionWeights&)> change;
    std::optional<TinyK3Error> refusal;
    friend std::ostream& operator<<(std::ostream& out, const ShapeCase& c) { return out << c.name; }
};

class LayerShapeCheck : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(LayerShapeCheck, AcceptsOrRefusesTheHalf) {
    const TinyK3Config config = testing::smallK3Config();
    TinyK3AttentionWeights attention = attentionWith(kdaWeights(), mlaWeights());
    GetParam().change(attention);
    if (!GetParam().refusal) {
        EXPECT_NO_THROW(checkLayerShapes(attention, config, 3));
        // The overload for a whole layer must accept the same half, here beside a feed-forward
        // record whose optional parts are both empty.
        EXPECT_NO_THROW(
            checkLayerShapes(TinyK3LayerWeights{attention, {zerosOf({32}), zerosOf({32}), {}, {}}}, config, 3));
        return;
    }
    try {
        // The 3 is the layer index, which comes back as "layers.3." in the expected paths.
        checkLayerShapes(attention, config, 3);
        FAIL() << "not refused";
    } catch (const TinyK3Error& error) {
        EXPECT_EQ(error, *GetParam().refusal) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LayerShapeCheck,
    ::testing::Values(ShapeCase{"matchingHalf", [](TinyK3AttentionWeights&) {}, std::nullopt},
                      ShapeCase{"threeMLAHeads",
                                [](TinyK3AttentionWeights& a) {
                                    // The head count follows from these rows: 72 / 24 = 3. The
                                    // key-value rows must change with it, to 3·32 = 96, or the
                                    // pair no longer matches.
                                    a.mla->qBProj = zerosOf({72, 24});
                                    a.mla->kvBProj = zerosOf({96, 16});
                                },
                                std::nullopt},
                      ShapeCase{"queryRowsNotAMultipleOfTheHeadWidth",
                                [](TinyK3AttentionWeights& a) {
                                    // 50 rows hold two whole heads and 2 rows over, so the error
                                    // names the rounded-down 2·24 = 48 as expected.
                                    a.mla->qBProj = zerosOf({50, 24});
                                },
                                TinyK3Error::shapeMismatch("layers.3.mla.qBProj", {48, 24}, {50, 24})},
                      ShapeCase{"queryRowsBelowOneHead",
                                [](TinyK3AttentionWeights& a) {
                                    // Zero rows would give zero heads and an expected shape equal
                                    // to the empty one; the expectation is therefore at least one
                                    // head, 24 rows.
                                    a.mla->qBProj = zerosOf({0, 24});
                                },
                                TinyK3Error::shapeMismatch("layers.3.mla.qBProj", {24, 24}, {0, 24})},
                      ShapeCase{"queryProjectionNotAMatrix",
                                [](TinyK3AttentionWeights& a) { a.mla->qBProj = zerosOf({48}); },
                                TinyK3Error::shapeMismatch("layers.3.mla.qBProj", {-1, -1}, {48})},
                      ShapeCase{"keyValueRowsForAnotherHeadCount",
                                [](TinyK3AttentionWeights& a) {
                                    // The query matrix still says two heads, so 2·32 = 64 rows are
                                    // expected although 96 would suit three.
                                    a.mla->kvBProj = zerosOf({96, 16});
                                },
                                TinyK3Error::shapeMismatch("layers.3.mla.kvBProj", {64, 16}, {96, 16})},
                      ShapeCase{"queryTapsOfAnotherWidth",
                                [](TinyK3AttentionWeights& a) {
                                    // The second axis must equal the configured K = 4; three taps
                                    // are refused.
                                    a.kda->qConv = zerosOf({32, 3});
                                },
                                TinyK3Error::shapeMismatch("layers.3.kda.qConv", {32, 4}, {32, 3})},
                      ShapeCase{"valueTapsStillThreeAxes",
                                [](TinyK3AttentionWeights& a) {
                                    // A second axis of 1 is refused like any other width that is
                                    // not K, not stretched to fit.
                                    a.kda->vConv = zerosOf({32, 1});
                                },
                                TinyK3Error::shapeMismatch("layers.3.kda.vConv", {32, 4}, {32, 1})},
                      ShapeCase{"keyTapsForOtherChannels",
                                [](TinyK3AttentionWeights& a) {
                                    // 16 channels would cover one head of width D; the taps need
                                    // all H·D = 32.
                                    a.kda->kConv = zerosOf({16, 4});
                                },
                                TinyK3Error::shapeMismatch("layers.3.kda.kConv", {32, 4}, {16, 4})}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids are compared because all values are zero and could not tell one array from another. Copying
// a record into another keeps its arrays' ids.
TEST(LayerRecords, ArraysFollowTheFieldOrder) {
    const auto kda = kdaWeights();
    const auto mla = mlaWeights();
    const auto both = attentionWith(kda, mla).arrays();
    // Two arrays of the half itself, then KDA at 2 to 15 and MLA at 16 to 23.
    ASSERT_EQ(both.size(), 2u + 14u + 8u);
    EXPECT_EQ(both[2].id(), kda.qProj.id());
    EXPECT_EQ(both[15].id(), kda.oProj.id());
    EXPECT_EQ(both[16].id(), mla.qAProj.id());
    EXPECT_EQ(both[23].id(), mla.oProj.id());

    const auto shared = K3MLP::QuantizedWeights::fromDense(zerosOf({8, 32}), zerosOf({8, 32}), zerosOf({32, 8}));
    const K3MoE::Weights moe{zerosOf({16, 32}),
                             zerosOf({16}),
                             K3Projection::dense(zerosOf({16, 32})),
                             K3Projection::dense(zerosOf({32, 16})),
                             zerosOf({16}),
                             shared};
    const TinyK3FeedForwardWeights feedForward{zerosOf({32}), zerosOf({32}), std::nullopt, moe};
    const auto arrays = feedForward.arrays();
    // Two arrays of the record, three plain routed weights, two routed projections and three
    // shared ones. The routed norm is listed at 4, ahead of the projections, though the
    // initializer above gives it after them.
    ASSERT_EQ(arrays.size(), 2u + 3u + 2u + 3u);
    EXPECT_EQ(arrays[2].id(), moe.gateWeight.id());
    EXPECT_EQ(arrays[4].id(), moe.routedNorm.id());
    EXPECT_EQ(arrays[5].id(), moe.routedDownProj.arrays()[0].id());
    EXPECT_EQ(arrays[9].id(), shared.downProj.arrays()[0].id());
}

}  // namespace
}  // namespace corvane
