// Each layer kind over the unit checkpoint's weights against the float64 reference, the layer fed
// its own input: a prompt, then decodes one token at a time.
#include <gtest/gtest.h>

#include <string>

#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/testing/CompressedLearnedBlockWithWeights.hpp"
#include "deepseek-v4/layers/testing/HashWindowBlockWithWeights.hpp"
#include "deepseek-v4/layers/tests/CheckpointWeights.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "deepseek-v4/layers/tests/ReferenceLayer.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace referencetest {

using v4reference::Matrix;

v4test::CheckpointReader reader(std::int64_t layer) { return {v4test::unitReferenceCheckpoint(), layer}; }

DeepSeekV4TokenExpertMap tokenMap(std::int64_t layer) {
    return v4test::checkpointTokenMap(v4test::unitReferenceCheckpoint(), layer);
}

void fillRoutedExperts(v4test::HostExpertBackend& backend, std::int64_t layer) {
    v4test::fillCheckpointExperts(backend, v4test::unitReferenceCheckpoint(), layer);
}

// The layer's outputs for every row: the prompt's from the prefill, then one per decode.
struct LayerRun {
    // One array per position, each with a leading dimension of 1, whether it came from the prefill
    // or a decode.
    std::vector<tensor::array> rows;
    std::vector<std::vector<std::int64_t>> routed;
    DeepSeekV4IndexLists promptIndices;  // the prefill's attention indices
};

struct Case {
    // Becomes part of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::int64_t layer;
};

class ReferenceLayerTest : public ::testing::TestWithParam<std::tuple<Case, int>> {};

// Takes rows first up to but not including end, keeping all three axes.
tensor::array rows(const tensor::array& a, int first, int end) {
    return tensor::slice(a, {first, 0, 0}, {end, a.shape(1), a.shape(2)});
}

// A fixed spread of ids, so the reference and the layer see the same tokens: positions 0, 1 and 2
// give 11, 48 and 85 in a vocabulary larger than that.
std::int64_t tokenAt(std::int64_t position, std::int64_t vocabulary) { return (position * 37 + 11) % vocabulary; }

// Drives any block kind through the same sequence: one prefill over the prompt, then single-row
// decodes. The callables hide the differences in weights, tokens and routing; their results must
// offer residual, routing and state, and the prefill's state must be present.
template <typename Prefill, typename Decode>
LayerRun runLayer(const tensor::array& input, int prompt, int decodes, Prefill prefill, Decode decode) {
    LayerRun run;
    // The second argument is the total number of positions the run will reach, such as 9 + 8 = 17,
    // so the state is made with the later decodes in mind.
    auto first = prefill(rows(input, 0, prompt), prompt + decodes);
    for (int r = 0; r < prompt; ++r) run.rows.push_back(rows(first.residual, r, r + 1));
    run.routed = first.routing.ids;
    run.promptIndices = first.attentionIndices;
    auto state = *first.state;
    for (int step = 0; step < decodes; ++step) {
        // Decode positions carry on from the prompt: after a prompt of 9 they run from 9 to 16.
        const int position = prompt + step;
        auto next = decode(rows(input, position, position + 1), position, state);
        run.rows.push_back(next.residual);
        // A decode covers one row, so its routing holds a single list.
        run.routed.push_back(next.routing.ids.front());
        // Each step must start from the state the previous one returned, or it would miss the
        // token just decoded.
        state = next.state;
    }
    return run;
}

// The reference sees all rows at once while the layer sees a prompt and then single rows, so
// agreement also shows that the carried state stands in for the full sequence.
TEST_P(ReferenceLayerTest, MatchesTheFloat64Reference) {
    const auto [c, prompt] = GetParam();
    constexpr int decodes = 8;
    const auto& checkpoint = v4test::unitReferenceCheckpoint();
    const auto& config = v4test::unitConfig();
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize;
    const int S = prompt + decodes;
    const v4test::Seeded input =
        v4test::seeded(200 + static_cast<std::uint32_t>(c.layer), {S, static_cast<int>(M), static_cast<int>(H)}, -1, 1);
    const std::int64_t vocabulary = config.vocabularySize;
    std::vector<std::int64_t> tokens;
    for (int t = 0; t < S; ++t) tokens.push_back(tokenAt(t, vocabulary));
    // The same values with the streams laid side by side: in row-major order [S, M, H] and [S,
    // M·H] hold them in the same sequence.
    const Matrix flat{S, M * H, input.matrix.values};
    const v4test::ReferenceLayerOutput reference = v4test::referenceLayer(checkpoint, c.layer, flat, tokens);

    v4test::HostExpertBackend backend;
    fillRoutedExperts(backend, c.layer);
    const v4test::CheckpointReader r = reader(c.layer);
    const auto check = [] {};
    // The prefill may see only the prompt's tokens; decodes look theirs up by absolute position.
    const std::vector<std::int64_t> promptTokens(tokens.begin(), tokens.begin() + prompt);
    LayerRun run;
    // The layer number decides the block: 0 is the hash window, 3 is ratio 128, and 1 and 2 are
    // ratio 4 with token-hash and learned routing.
    if (c.layer == 0) {
        namespace B = DeepSeekV4HashWindowBlock;
        const B::Geometry g = B::Geometry::make(config, 0);
        const B::Weights w = v4test::hashWindowWeights(checkpoint, 0);
        const DeepSeekV4TokenExpertMap map = tokenMap(0);
        run = runLayer(
            input.array, prompt, decodes,
            [&](const tensor::array& x, std::int64_t limit) {
                return B::prefillWithWeights(x, promptTokens, map, w, g, backend, limit, check);
            },
            [&](const tensor::array& x, std::int64_t position, const B::State& state) {
                return B::decodeWithWeights(x, tokens[static_cast<std::size_t>(position)], map, w, g, backend, position,
                                            state, check);
            });
    } else if (c.layer == 3) {
        namespace B = DeepSeekV4CompressedLearnedBlock;
        const B::Geometry g = B::Geometry::make(config, 3);
        const B::Weights w = v4test::compressedLearnedWeights(checkpoint, 3);
        run = runLayer(
            input.array, prompt, decodes,
            [&](const tensor::array& x, std::int64_t limit) {
                // Routing is learned here, so neither tokens nor a token map are passed.
                return B::prefillWithWeights(x, w, g, backend, limit, check);
            },
            [&](const tensor::array& x, std::int64_t position, const B::State& state) {
                return B::decodeWithWeights(x, w, g, backend, position, state, check);
            });
    } else {
        namespace B = DeepSeekV4CompressedIndexedBlock;
        const bool hash = c.layer == 1;
        const B::Geometry g =
            B::Geometry::make(config, c.layer, hash ? B::RoutingKind::tokenHash : B::RoutingKind::learned);
        const B::Weights w = v4test::compressedIndexedWeights(checkpoint, c.layer, !hash);
        // Filled only for layer 1. The lambdas dereference it only on the hash side, so layer 2
        // does not touch the empty optional.
        const std::optional<DeepSeekV4TokenExpertMap> map =
            hash ? std::optional<DeepSeekV4TokenExpertMap>(tokenMap(c.layer)) : std::nullopt;
        run = runLayer(
            input.array, prompt, decodes,
            [&](const tensor::array& x, std::int64_t limit) {
                return hash ? B::prefillTokenHashWithWeights(x, promptTokens, *map, w, g, backend, limit, check)
                            : B::prefillLearnedWithWeights(x, w, g, backend, limit, check);
            },
            [&](const tensor::array& x, std::int64_t position, const B::State& state) {
                return hash ? B::decodeTokenHashWithWeights(x, tokens[static_cast<std::size_t>(position)], *map, w, g,
                                                            backend, position, state, check)
                            : B::decodeLearnedWithWeights(x, w, g, backend, position, state, check);
            });
    }

    // Fatal, because the loop at the end indexes the rows up to S.
    ASSERT_EQ(run.rows.size(), static_cast<std::size_t>(S));
    // Exact, including the order of the experts within a row.
    EXPECT_EQ(run.routed, reference.routed);
    // The compressed rows each prompt query attended (after its window entries, numbered from the
    // prompt length; −1 where fewer rows were visible) are the ones the reference chose.
    if (c.layer != 0) {
        ASSERT_EQ(run.promptIndices.size(), static_cast<std::size_t>(prompt));
        for (int t = 0; t < prompt; ++t) {
            std::vector<std::int64_t> chosen;
            const auto& list = run.promptIndices[static_cast<std::size_t>(t)];
            // Skips the window entries at the front. With a prompt of 9, an entry of 10 means
            // compressed row 1.
            for (std::size_t j = static_cast<std::size_t>(config.slidingWindow); j < list.size(); ++j) {
                if (list[j] >= 0) chosen.push_back(list[j] - prompt);
            }
            EXPECT_EQ(chosen, reference.compressedRows[static_cast<std::size_t>(t)]) << t;
        }
    }
    // The reference rounds its own float64 values through FP8 where the layer rounds float32 ones:
    // a value within float32 error of a code boundary may round the other way, which moves its row
    // by about one FP8 step. Such rows are rare; every other row agrees to 1e-4.
    int nearBoundary = 0;
    for (int t = 0; t < S; ++t) {
        SCOPED_TRACE(t);
        const std::vector<double> ref(reference.residual.values.begin() + t * M * H,
                                      reference.residual.values.begin() + (t + 1) * M * H);
        const double difference =
            v4test::relativeDifference(v4test::hostDoubles(run.rows[static_cast<std::size_t>(t)]), ref);
        // The bound for every row, including those where a rounding went the other way.
        EXPECT_LE(difference, 3e-2);
        if (difference > 1e-4) ++nearBoundary;
    }
    // Integer division: totals of 9 and 17 rows give 0 and are raised to one allowed row, while
    // 133 rows allow two.
    EXPECT_LE(nearBoundary, std::max(1, S / 50));
}

// Twelve tests, four kinds by three prompt lengths. A prompt of 1 leaves the first group of four
// to be completed by decodes. A prompt of 125 ends just short of 128, so the eight decodes cross
// the first ratio-128 boundary.
INSTANTIATE_TEST_SUITE_P(Kinds, ReferenceLayerTest,
                         ::testing::Combine(::testing::Values(Case{"hashWindow", 0}, Case{"ratio4TokenHash", 1},
                                                              Case{"ratio4Learned", 2}, Case{"ratio128", 3}),
                                            ::testing::Values(1, 9, 125)),
                         [](const auto& info) {
                             // Gives names such as ratio128_125, which must be unique within the
                             // suite.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace referencetest
}  // namespace corvane
