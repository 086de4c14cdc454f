// The one-token step's recorded stages against the ordinary graphs: decode passes give the same
// logits bytes and the same sparse-attention selections over positions that complete index groups
// and turn sparse, the plans recorded at the first decode passes are replayed after, and a
// planned pass rolled back and fed again gives its own bytes.
#include <gtest/gtest.h>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"

namespace corvane {
namespace {

using qwen4testing::ModelVariant;

std::vector<std::int64_t> plannedPrompt(std::size_t length) { return qwen4testing::seededIds(length, 91); }

bool sameLogitBytes(const std::vector<float>& a, const std::vector<float>& b) {
    return qwen4testing::sameFloatBytes(a, b);
}

struct Decoded {
    std::vector<Qwen4Step> passes;
    std::vector<std::size_t> planCounts;  // after each pass
    std::size_t fallbacks = 0;
    std::vector<StepTokenCounts> counts;
};

// The prompt's prefill, then `tokens` greedy decode passes; the first layer's attention rows of
// every pass are in its step.
constexpr std::size_t promptLength = 60;
Decoded decodeAfterPrompt(const ModelVariant& variant, bool planned, int tokens, std::int64_t window = 0,
                          Qwen4ModelOptions options = qwen4testing::float32Options()) {
    options.plannedStep = planned;
    options.rollbackWindow = window;
    Qwen4Model model(Qwen4Container::load(qwen4testing::modelContainer(variant).string()), options);
    Qwen4ModelState state = model.makeState();
    Decoded out;
    Qwen4Step step = model.prefill(plannedPrompt(promptLength), state);
    for (int i = 0; i < tokens; ++i) {
        step = model.decode(step.greedyTokenID, state);
        out.passes.push_back(step);
        out.planCounts.push_back(model.step().planCount());
    }
    out.fallbacks = model.step().fallbackCount();
    out.counts = model.stepCounts();
    return out;
}

class Qwen4PlannedStep : public ::testing::TestWithParam<ModelVariant> {};

// Positions 60 to 73: index groups complete at 63, 67 and 71, and the queries turn sparse at 67
// (a budget of 16 groups of 4), so the cache's appends, the group keys and the selection all run
// between the recorded stages.
// In float32 and in the default bfloat16 activations (whose router scores and routed sums are
// rounded to bfloat16 inside the stages).
TEST_P(Qwen4PlannedStep, DecodePassesGiveTheOrdinaryGraphsLogitsBitForBit) {
    const ModelVariant& variant = GetParam();
    constexpr int tokens = 14;
    for (const Qwen4ModelOptions& options : {qwen4testing::float32Options(), Qwen4ModelOptions{}}) {
        const std::string activations(tensor::dtype_name(options.activationDType));
        const Decoded ordinary = decodeAfterPrompt(variant, false, tokens, 0, options);
        const Decoded planned = decodeAfterPrompt(variant, true, tokens, 0, options);
        bool sawSparse = false;
        for (int pass = 0; pass < tokens; ++pass) {
            const Qwen4Step& a = planned.passes[static_cast<std::size_t>(pass)];
            const Qwen4Step& b = ordinary.passes[static_cast<std::size_t>(pass)];
            const std::string where = variant.name + " " + activations + " pass " + std::to_string(pass);
            EXPECT_TRUE(sameLogitBytes(a.logits, b.logits)) << where;
            EXPECT_EQ(a.greedyTokenID, b.greedyTokenID) << where;
            EXPECT_EQ(a.attentionRows, b.attentionRows) << where;
            EXPECT_EQ(a.routing, b.routing) << where;
            EXPECT_EQ(a.routingBoundaryGapSteps, b.routingBoundaryGapSteps) << where;
            for (const auto& [layer, rows] : a.attentionRows) {
                for (const auto& row : rows) sawSparse = sawSparse || row.selectedGroups.has_value();
            }
        }
        EXPECT_TRUE(sawSparse) << variant.name << " " << activations << ": no pass reached a sparse position";
        EXPECT_EQ(planned.fallbacks, 0u) << activations;
    }
}

// The plans are recorded by the first decode passes and replayed by every later one, the
// attention halves among them: a later pass replays more stages than the mixers and shared
// experts alone and builds fewer ordinary operations than the ordinary graphs do.
TEST_P(Qwen4PlannedStep, LaterPassesReplayWhatTheFirstRecorded) {
    const ModelVariant& variant = GetParam();
    constexpr int tokens = 10;
    const Decoded ordinary = decodeAfterPrompt(variant, false, tokens);
    const Decoded planned = decodeAfterPrompt(variant, true, tokens);
    ASSERT_EQ(planned.counts.size(), static_cast<std::size_t>(tokens));
    for (std::size_t pass = 2; pass < planned.counts.size(); ++pass) {
        EXPECT_EQ(planned.planCounts[pass], planned.planCounts[1]) << variant.name << " pass " << pass;
        EXPECT_EQ(planned.counts[pass].replays, planned.counts[1].replays) << variant.name << " pass " << pass;
        EXPECT_LT(planned.counts[pass].operations, ordinary.counts[pass].operations)
            << variant.name << " pass " << pass;
    }
    // Per layer: two mixers, the shared expert and the feed-forward update, the attention half's
    // one or two stages, and a softmax-first router's scores.
    const std::size_t layers = static_cast<std::size_t>(variant.options.layers);
    const bool softmaxFirst = variant.options.routerArithmetic == Qwen4RouterArithmetic::softmaxThenTopK;
    EXPECT_GE(planned.counts.back().replays, (softmaxFirst ? 6 : 5) * layers + 1) << variant.name;
}

// A planned pass's checkpoints restore the state before it: rolled back one position and fed the
// same token, the pass gives the same bytes (the DeltaNet's recurrent state and the cache's tail
// as the stages left them).
TEST_P(Qwen4PlannedStep, ARolledBackPassFedAgainGivesItsOwnBytes) {
    const ModelVariant& variant = GetParam();
    Qwen4ModelOptions options = qwen4testing::float32Options();
    options.rollbackWindow = 2;
    Qwen4Model model(Qwen4Container::load(qwen4testing::modelContainer(variant).string()), options);
    Qwen4ModelState state = model.makeState();
    Qwen4Step step = model.prefill(plannedPrompt(promptLength + 6), state);
    for (int i = 0; i < 3; ++i) step = model.decode(step.greedyTokenID, state);
    const std::int64_t token = step.greedyTokenID;
    Qwen4ModelState before = state;
    const Qwen4Step first = model.decode(token, state);
    const Qwen4Step next = model.decode(first.greedyTokenID, state);
    Qwen4ModelState rolled = state.truncated(before.position);
    ASSERT_EQ(rolled.position, before.position);
    const Qwen4Step again = model.decode(token, rolled);
    EXPECT_TRUE(sameLogitBytes(again.logits, first.logits)) << variant.name;
    const Qwen4Step nextAgain = model.decode(again.greedyTokenID, rolled);
    EXPECT_TRUE(sameLogitBytes(nextAgain.logits, next.logits)) << variant.name;
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen4PlannedStep, ::testing::ValuesIn(qwen4testing::modelVariants()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
