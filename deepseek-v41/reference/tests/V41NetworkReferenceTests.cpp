// The float64 reference of the whole V4.1 network over the generated unit artifact: its own Engram
// hashing agrees with the production hasher over the generator's constants, feeding a sequence in
// any split gives the same logits (the network is causal and pass-independent), greedy runs repeat
// exactly, the greedy choice follows its tie and non-finite rules, and the first block is the
// operator references composed over the generator's plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramHasher.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"
#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "deepseek-v41/reference/V41Quantization.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"

namespace corvane::v41reference {
namespace {

// Built on first use and then shared by the tests in this process. Sequence state lives in the
// V41NetworkState that each test starts for itself, so the tests do not feed into one another.
const V41NetworkReference& unitReference() {
    static const V41NetworkReference reference(v41testing::goodArtifact(), {});
    return reference;
}

// Ids are spread over 0 to 255, the unit artifact's vocabulary. A salt of 1 gives 18, 89, 160,
// 231, 46 and so on. Since 71 is odd, no id repeats within the first 256, and the salt only shifts
// the starting point.
std::vector<std::int64_t> promptOf(std::int64_t length, std::int64_t salt) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < length; ++i) ids.push_back((i * 71 + salt * 13 + 5) % 256);
    return ids;
}

TEST(V41NetworkReference, EngramRowsEqualTheHashersOverTheGeneratedConstants) {
    const v41testing::V41GeneratedEngram generated = v41testing::readGeneratedEngram(v41testing::goodArtifact());
    const V41ReferenceEngramHash reference = V41ReferenceEngramHash::read(v41testing::goodArtifact());
    // Every id twice, in an order that repeats classes at every distance.
    std::vector<std::int64_t> ids;
    // 37 is odd, so each run of 256 steps visits every id once. Adding i / 256 shifts the second
    // run by one: step 0 gives id 0 but step 256 gives id 1, so the second half is not a plain
    // copy of the first.
    for (std::int64_t i = 0; i < 512; ++i) ids.push_back((i * 37 + i / 256) % 256);
    DeepSeekV41EngramHasher hasher(generated.classes, generated.classCount, generated.constants);
    // The production hasher fed in uneven pieces; the reference hashes the whole sequence at once.
    DeepSeekV41EngramIndices production;
    // Piece sizes cycle through 1 to 7. The position must advance before the size changes, which
    // the comma's left-to-right order ensures. The last piece is cut short: it starts at 510 with
    // a size of 4 and takes the 2 ids that remain.
    for (std::size_t at = 0, piece = 1; at < ids.size(); at += piece, piece = piece % 7 + 1) {
        const std::size_t stop = std::min(ids.size(), at + piece);
        const auto rows = hasher.indices(std::span<const std::int64_t>(ids.data() + at, stop - at));
        production.insert(production.end(), rows.begin(), rows.end());
    }
    // Equality needs the hasher to carry earlier classes across calls, because a window often
    // reaches back into the piece before.
    EXPECT_EQ(reference.rows(ids), production);
}

// The pieces of a case must add up to the length of the sequence, since they are used to cut
// ranges out of it.
struct SplitCase {
    std::string name;
    std::vector<std::int64_t> pieces;
};

TEST(V41NetworkReference, FeedingInPiecesGivesTheLogitsOfOneFeed) {
    const std::vector<std::int64_t> ids = promptOf(12, 1);
    V41NetworkState whole = unitReference().start();
    unitReference().extend(whole, ids);
    const std::vector<SplitCase> cases{{"three blocks of four", {4, 4, 4}},
                                       {"one id per pass", std::vector<std::int64_t>(12, 1)},
                                       {"a block and three decodes", {9, 1, 1, 1}},
                                       {"five then seven", {5, 7}}};
    for (const SplitCase& c : cases) {
        // Each case starts from an empty state, so nothing carries over from the split before it.
        V41NetworkState state = unitReference().start();
        std::size_t at = 0;
        for (const std::int64_t piece : c.pieces) {
            unitReference().extend(state,
                                   std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                                             ids.begin() + static_cast<std::ptrdiff_t>(at) + piece));
            at += static_cast<std::size_t>(piece);
        }
        EXPECT_EQ(state.ids, ids) << c.name;
        // The comparison is exact, with no tolerance: a split may not change even the last bit of
        // a logit. Comparing the attention inputs as well shows in which block a difference first
        // appears.
        EXPECT_EQ(state.logits, whole.logits) << c.name;
        for (std::size_t b = 0; b < state.attentionInputs.size(); ++b)
            EXPECT_EQ(state.attentionInputs[b].values, whole.attentionInputs[b].values) << c.name << " block " << b;
    }
}

TEST(V41NetworkReference, GreedyRunsRepeatExactly) {
    const std::vector<std::int64_t> prompt = promptOf(9, 2);
    const V41GreedyRun first = runGreedy(unitReference(), prompt, 4);
    const V41GreedyRun second = runGreedy(unitReference(), prompt, 4);
    // Four steps give five ids: one chosen from the prompt's logits, then one after each fed id.
    // The assertion ends the test before the loop below could index lists of another length.
    ASSERT_EQ(first.ids.size(), 5u);
    EXPECT_EQ(first.ids, second.ids);
    EXPECT_EQ(first.logits, second.logits);
    EXPECT_EQ(first.topMargins, second.topMargins);
    for (std::size_t i = 0; i < first.ids.size(); ++i) {
        ASSERT_EQ(first.logits[i].size(), 256u);
        for (const double v : first.logits[i]) ASSERT_TRUE(std::isfinite(v));
        // Ties the stored logits to the stored ids: each id must be what greedyChoice picks from
        // the logits at the same index.
        EXPECT_EQ(first.ids[i], greedyChoice(first.logits[i]));
        EXPECT_GE(first.topMargins[i], 0.0);
    }
    // The run's steps are the network fed the prompt and then each chosen id.
    V41NetworkState state = unitReference().start();
    unitReference().extend(state, prompt);
    // Both ids go in as one pass, whereas the run had to choose them one after the other.
    // logits[0] follows the prompt alone, so logits[2] is what the network gives after ids[0] and
    // ids[1].
    unitReference().extend(state, {first.ids[0], first.ids[1]});
    EXPECT_EQ(state.logits, first.logits[2]);
    // Exact activations are another network: the logits differ.
    const V41NetworkReference exact(v41testing::goodArtifact(), {false});
    V41NetworkState exactState = exact.start();
    exact.extend(exactState, prompt);
    // Both sides are the logits right after the same prompt, so the activation setting is the sole
    // difference between them.
    EXPECT_NE(exactState.logits, first.logits[0]);
}

TEST(V41NetworkReference, GreedyChoiceTakesTheLowestOfEqualMaximaAndRefusesNonFinite) {
    EXPECT_EQ(greedyChoice({1, 3, 3}), 1);
    EXPECT_EQ(greedyChoice({2, 2, 2}), 0);
    // In the first non-finite case the NaN comes after a larger finite value, so a search that
    // merely skips it would return 0 instead of refusing. In the second the infinity is itself the
    // maximum and must still be refused. The message names the index of the bad logit.
    const std::vector<std::pair<std::vector<double>, std::string>> refused{
        {{}, "cannot choose a token from no logits"},
        {{9, 1, NAN}, "logit 2 is not finite; refusing to choose a token"},
        {{1, INFINITY}, "logit 1 is not finite; refusing to choose a token"}};
    for (const auto& [logits, message] : refused) {
        try {
            (void)greedyChoice(logits);
            // Reached only when no exception was thrown; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(V41NetworkReference, RefusesIdsOutsideTheVocabulary) {
    V41NetworkState state = unitReference().start();
    // These are the nearest ids on either side of the valid range 0 to 255. The valid 3 in front
    // checks that ids after the first are examined too, and that the message names the bad one.
    for (const std::int64_t id : {std::int64_t{-1}, std::int64_t{256}}) {
        try {
            unitReference().extend(state, {3, id});
            ADD_FAILURE() << id;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "token id " + std::to_string(id) + " is outside the vocabulary");
        }
    }
}

// ---- the first block from the plan and the operator references ------------------------------------

// A plain tensor of the plan's unit as doubles.
std::vector<double> planPlain(const std::string& unit, const std::string& name) {
    const v41generator::PlannedPlain* p = v41testing::goodPlan().unit(unit).plain(name);
    if (p == nullptr) throw std::runtime_error("no planned " + name);
    std::vector<double> values;
    // The loop header has no step because the element width depends on the type: 4 bytes for
    // float32, 2 bytes otherwise.
    for (std::size_t i = 0; i < p->bytes.size();) {
        if (p->dtype == DeepSeekV41PlainDType::float32) {
            float f = 0;
            // Copying the bytes avoids reading a float through a pointer that may not be aligned
            // for it.
            std::memcpy(&f, p->bytes.data() + i, 4);
            values.push_back(f);
            i += 4;
        } else {
            // The low byte comes first: bytes 0x80 and 0x3F form 0x3F80, which is 1.0 in bfloat16.
            values.push_back(decodeBF16(static_cast<std::uint16_t>(p->bytes[i] | (p->bytes[i + 1] << 8))));
            i += 2;
        }
    }
    return values;
}

Matrix planMatrix(const std::string& unit, DeepSeekV41BlockMatrix which) {
    const v41generator::PlannedMatrix& m = *v41testing::goodPlan().unit(unit).matrix(which);
    return blockFP8Matrix(m.packed, m.scales, m.rows, m.cols);
}

// Decodes one expert's matrix row by row. Two 4-bit values share a byte and 32 columns share a
// scale byte, so a row of 64 columns takes 32 packed bytes and 2 scales, and row 3 starts at
// packed byte 96 and scale 6. The column count must be a multiple of 32 for these offsets to fall
// on row boundaries.
Matrix planExpert(const std::string& unit, DeepSeekV41ExpertProjection projection, std::int64_t expert) {
    const v41generator::PlannedExperts& e = *v41testing::goodPlan().unit(unit).projection(projection);
    const std::vector<std::uint8_t> packed = e.packed(expert);
    const std::vector<std::uint8_t> scales = e.scales(expert);
    Matrix out{e.rowsPerMember, e.cols, {}};
    for (std::int64_t r = 0; r < e.rowsPerMember; ++r) {
        const auto row = decodeMXFP4Row(
            std::span(packed).subspan(static_cast<std::size_t>(r * e.cols / 2), static_cast<std::size_t>(e.cols / 2)),
            std::span(scales).subspan(static_cast<std::size_t>(r * e.cols / 32), static_cast<std::size_t>(e.cols / 32)),
            e.cols);
        out.values.insert(out.values.end(), row.begin(), row.end());
    }
    return out;
}

// Takes its argument by value, so the caller's vector keeps its unrounded numbers.
std::vector<double> bf16(std::vector<double> values) {
    for (double& v : values) v = roundToBF16(v);
    return values;
}

// Block 0 (window-only, no Engram) with exact expert activations: the embedding rows repeated, the
// mixing and attention references over weights decoded from the plan, the experts by swiGLUExpert.
TEST(V41NetworkReference, TheFirstBlockIsTheOperatorReferencesComposed) {
    const V41NetworkReference exact(v41testing::goodArtifact(), {false});
    const V41ReferenceGeometry& g = exact.geometry();
    const std::vector<std::int64_t> ids = promptOf(9, 3);
    const auto T = static_cast<std::int64_t>(ids.size());
    const std::int64_t M = g.multiplicity, H = g.hidden;
    const std::string unit = "layers00";
    const auto plain = [&](const char* name) { return planPlain(unit, std::string("layers.0.") + name); };
    const std::vector<double> embedding = planPlain("global00", "embed.weight");
    // The stream is laid out by position, then copy, then width, so element d of copy m at
    // position t sits at (t * M + m) * H + d. All M copies of a position start out equal.
    std::vector<double> stream;
    for (const std::int64_t id : ids)
        for (std::int64_t m = 0; m < M; ++m)
            stream.insert(stream.end(), embedding.begin() + id * H, embedding.begin() + (id + 1) * H);
    // One row of M weights per position, with 1 on the first copy and 0 on the others: for M = 4
    // the ones sit at 0, 4, 8 and so on. It serves as the contraction weights for the attention
    // half, which has no earlier mixing step to take them from.
    std::vector<double> identity(static_cast<std::size_t>(T * M), 0.0);
    for (std::int64_t t = 0; t < T; ++t) identity[static_cast<std::size_t>(t * M)] = 1.0;

    // The coefficients come from the stream as it enters the attention half. Their post and
    // combination parts expand that half's output, while the pre part is held back for the next
    // contraction.
    const MixCoefficients A =
        mixCoefficients(stream, T, M, H, plain("hc_attn_fn"), plain("hc_attn_scale"), plain("hc_attn_base"),
                        g.sinkhornIterations, g.hyperEpsilon, g.normEpsilon);
    Matrix a{T, H, bf16(contractStream(stream, identity, T, M, H))};
    a.values = bf16(rmsNorm(a, plain("attn_norm.weight"), g.normEpsilon).values);
    using Mx = DeepSeekV41BlockMatrix;
    AttentionBlockReference attention;
    attention.heads = g.heads;
    attention.headDimension = g.headDimension;
    attention.windowSize = g.window;
    attention.outputGroups = g.outputGroups;
    attention.epsilon = g.normEpsilon;
    // These are the arguments V41ReferenceGeometry::frequencies uses for a block with ratio 0: the
    // plain base and an original length of 0.
    attention.frequencies = rotaryFrequencies(g.ropeDimension, g.ropeTheta, 0, g.ropeFactor, g.betaFast, g.betaSlow);
    attention.queryDown = planMatrix(unit, Mx::attentionQueryDown);
    attention.queryUp = planMatrix(unit, Mx::attentionQueryUp);
    attention.keyValue = planMatrix(unit, Mx::attentionKeyValue);
    attention.outputDown = planMatrix(unit, Mx::attentionOutputDown);
    // Of the decoded attention matrices, this is the one that is also rounded to bfloat16 before
    // use.
    attention.outputDown.values = bf16(attention.outputDown.values);
    attention.outputUp = planMatrix(unit, Mx::attentionOutputUp);
    attention.queryNorm = plain("attn.q_norm.weight");
    attention.keyValueNorm = plain("attn.kv_norm.weight");
    attention.sinks = plain("attn.attn_sink");
    const Matrix out = attentionBlock(attention, a, Matrix::zeros(0, 0), {});
    // The expansion takes the stream from before the attention as well as its output, so the
    // original must still be unchanged here.
    const std::vector<double> s1 = bf16(expandStream(out.values, stream, A.post, A.combination, T, M, H));

    const MixCoefficients F =
        mixCoefficients(s1, T, M, H, plain("hc_ffn_fn"), plain("hc_ffn_scale"), plain("hc_ffn_base"),
                        g.sinkhornIterations, g.hyperEpsilon, g.normEpsilon);
    // Contraction uses the pre weights of the mixing step before it, so this half takes A.pre and
    // not F.pre. F supplies the post and combination weights at the end, and its pre part goes
    // unused because the test stops after one block.
    Matrix f{T, H, bf16(contractStream(s1, A.pre, T, M, H))};
    f.values = bf16(rmsNorm(f, plain("ffn_norm.weight"), g.normEpsilon).values);
    Matrix gate{g.experts, H, plain("ffn.gate.weight")};
    Matrix logits = multiplyTransposed(f, gate);
    // Rounding has to happen before routing: two logits that differ only beyond float32 precision
    // become equal, which can change which experts are chosen.
    for (double& v : logits.values) v = roundToFloat32(v);
    const RouterChoice choice =
        routeTokens(logits.values, T, g.experts, plain("ffn.gate.bias"), g.expertsPerToken, true, g.routeScale);
    // The shared expert's matrices are decoded once for all tokens, while the routed ones are
    // decoded inside the loop, since each token may choose others.
    const Matrix sharedGate = planMatrix(unit, Mx::sharedExpertGate);
    const Matrix sharedDown = planMatrix(unit, Mx::sharedExpertDown);
    const Matrix sharedUp = planMatrix(unit, Mx::sharedExpertUp);
    std::vector<double> y;
    for (std::int64_t t = 0; t < T; ++t) {
        const std::vector<double> x = f.row(t);
        // swiGLUExpert takes gate, up and down in that order. The shared expert counts with weight
        // 1, and each routed one is scaled by its router weight.
        std::vector<double> sum = swiGLUExpert(x, sharedGate, sharedUp, sharedDown, g.swiGLULimit, 1.0);
        for (std::int64_t j = 0; j < g.expertsPerToken; ++j) {
            const std::int64_t e = choice.ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
            const std::vector<double> routed =
                swiGLUExpert(x, planExpert(unit, DeepSeekV41ExpertProjection::gate, e),
                             planExpert(unit, DeepSeekV41ExpertProjection::up, e),
                             planExpert(unit, DeepSeekV41ExpertProjection::down, e), g.swiGLULimit,
                             choice.weights[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)]);
            // The experts are added up in double precision; the total is rounded to bfloat16 once,
            // just before the final expansion.
            for (std::size_t d = 0; d < sum.size(); ++d) sum[d] += routed[d];
        }
        y.insert(y.end(), sum.begin(), sum.end());
    }
    const std::vector<double> expected = expandStream(bf16(y), s1, F.post, F.combination, T, M, H);

    // The stream before block 1 is the output of block 0, which is what the steps above have
    // built.
    const Matrix ours = exact.streamBefore(ids, 1);
    ASSERT_EQ(ours.values.size(), expected.size());
    double largest = 0, difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The error is the largest absolute difference over the largest expected magnitude, not a
        // ratio per element, so values near zero do not dominate. With a largest value of 4, a
        // difference of 0.02 gives 0.005 and passes, while 0.05 gives 0.0125 and fails.
        largest = std::max(largest, std::fabs(expected[i]));
        difference = std::max(difference, std::fabs(ours.values[i] - expected[i]));
    }
    // The network rounds each expert's hidden activation to bfloat16; swiGLUExpert does not.
    EXPECT_LE(difference / largest, 1e-2);
    EXPECT_GT(difference, 0.0) << "the two compositions round differently, so equality would be suspicious";
}

}  // namespace
}  // namespace corvane::v41reference
