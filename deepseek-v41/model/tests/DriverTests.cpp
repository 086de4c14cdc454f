// The model driver over the seeded unit artifact: construction refusals and rotary tables, how
// prefill, extension and decode cut ids into passes and record them, the position limits, the
// greedy choice, the Engram row checks, and a failed pass leaving its state unusable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;

// Runs short generations on a tiny model and checks both the returned step and the generation
// state that prefill hands back and later calls change in place. The state carries the position,
// the consumed ids, the block records and the usable flag, so cases can borrow the one model held
// by shared() while keeping their runs apart. Cases that need a compile cache of their own, a
// faulty row source or a refused configuration construct their own model. Refusals are compared as
// text: v41Refusal runs a callable and returns its message, or "no refusal" when nothing was
// refused. The closing part compares greedy runs whose prompts were cut into different pass sizes.
std::int64_t vocabulary() { return unitConfig().vocabularySize; }

// Counts completed passes through the progress notification (one call with L of L per pass).
struct PassCounter {
    int passes = 0;
    // The returned callback holds a pointer to this counter, so the counter has to outlive the
    // model call it is passed to and must not be moved meanwhile.
    DeepSeekV41Model::Progress progress() {
        // Notifications with done below total add 0, so progress reported inside a pass does not
        // inflate the count.
        return [this](std::int64_t done, std::int64_t total) { passes += done == total ? 1 : 0; };
    }
};

// A 5-id prompt leaves the next position at 5; decoding one id moves it to 6 and appends that id
// to the consumed ones.
TEST(V41ModelDriver, PrefillThenDecodeAdvancesTheState) {
    DeepSeekV41Model& model = *shared().model;
    const auto ids = promptIDs(5, vocabulary());
    auto [step, state] = model.prefill(ids, 20, std::nullopt);
    EXPECT_EQ(step.completedBlocks, unitConfig().numberOfLayers);
    EXPECT_EQ(static_cast<std::int64_t>(step.logits.size()), vocabulary());
    EXPECT_EQ(step.greedyTokenID, DeepSeekV41Model::chooseGreedy(step.logits));
    EXPECT_EQ(state.nextPosition, 5);
    EXPECT_EQ(state.consumedTokenIDs, ids);
    EXPECT_EQ(state.firstBlockTokenCount, 5);
    EXPECT_TRUE(state.usable);
    // Decode is fed the id the prefill chose and updates the state through its argument, so the
    // checks below read the same object again.
    const DeepSeekV41Step next = model.decode(step.greedyTokenID, state);
    EXPECT_EQ(state.nextPosition, 6);
    EXPECT_EQ(state.consumedTokenIDs.back(), step.greedyTokenID);
    EXPECT_TRUE(state.laterBlockSpans.empty()) << "decode records no block";
    EXPECT_EQ(static_cast<std::int64_t>(next.logits.size()), vocabulary());
}

// The compiled splits belong to a model, not to the process or to the weight source: both models
// here are built over the same source and still fill their caches separately.
TEST(V41ModelDriver, AModelsPassesCompileItsSplitsOnceAndAnotherModelCompilesItsOwn) {
    if (!DeepSeekV4Compile::isEnabled()) GTEST_SKIP() << "the process runs the splits uncompiled";
    const auto first = makeUnitModel(shared().source);
    const auto second = makeUnitModel(shared().source);
    auto [step, state] = first->prefill(promptIDs(5, vocabulary()), 20, std::nullopt);
    // Every block's two mixing points share the model's one split geometry: one key.
    EXPECT_EQ(first->compiledSinkhorn().size(), 1u);
    // The second model has run nothing yet, so an entry here would mean that the first model's
    // pass had leaked into it.
    EXPECT_EQ(second->compiledSinkhorn().size(), 0u);
    (void)first->decode(step.greedyTokenID, state);
    // The decode pass has 1 token where the prefill had 5, and the count stays at 1: pass length
    // does not add a key.
    EXPECT_EQ(first->compiledSinkhorn().size(), 1u);
    (void)second->prefill(promptIDs(3, vocabulary()), 20, std::nullopt);
    EXPECT_EQ(second->compiledSinkhorn().size(), 1u);
}

// Three cases compare the whole message, so a change of wording in the model has to be repeated
// here; the rotary case matches a fragment.
TEST(V41ModelDriver, ConstructionRefusals) {
    DeepSeekV41Config oddRope = unitConfig();
    oddRope.ropeHeadDimension = 31;
    const std::int64_t maximum = unitConfig().maximumPositionCount;
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string expected;
    };
    // Returns a callable instead of a model, so that the constructor runs inside v41Refusal. The
    // capture is by value because the arguments are gone by the time the callable is invoked.
    const auto build = [](const DeepSeekV41Config& config, std::int64_t positions,
                          DeepSeekV41Model::EngramIndexFactory factory) {
        return [=] {
            DeepSeekV41Model(config, shared().source, factory, positions, DeepSeekV41ExpertActivation::referenceFP8,
                             nullptr, {});
        };
    };
    // The first two cases sit one step outside either end of the range, at 0 and at maximum + 1.
    // The third passes a null factory with a configuration that does have Engram blocks.
    const Case cases[] = {
        {"no positions", build(unitConfig(), 0, generatedEngramRows(unitConfig())),
         "configuration: position count 0 is outside 1..." + std::to_string(maximum)},
        {"beyond the maximum", build(unitConfig(), maximum + 1, generatedEngramRows(unitConfig())),
         "configuration: position count " + std::to_string(maximum + 1) + " is outside 1..." + std::to_string(maximum)},
        {"Engram blocks without a factory", build(unitConfig(), 16, nullptr),
         "engram: this configuration has Engram at blocks [1, 3] and no row-address source was supplied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v41Refusal(c.build), c.expected);
    }
    // If construction succeeded, the text would be "no refusal", the fragment would not be found
    // and the check would fail as well.
    EXPECT_NE(v41Refusal(build(oddRope, 16, generatedEngramRows(unitConfig()))).find("got 31 and 16"),
              std::string::npos);
}

// Recomputes each block's frequencies with the reference function and expects exact float
// equality, not closeness.
TEST(V41ModelDriver, CompressedBlocksBlendTheirFrequenciesAndWindowBlocksUseThePlainBase) {
    const DeepSeekV41Model& model = *shared().model;
    const DeepSeekV41Config& c = unitConfig();
    ASSERT_EQ(static_cast<std::int64_t>(model.tables().size()), c.numberOfLayers);
    for (std::int64_t b = 0; b < c.numberOfLayers; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        // A ratio of 0 marks a window block. It takes ropeTheta and an original length of 0, while
        // a compressed block takes compressionRopeTheta and the configured original length.
        const bool compressed = c.compressionRatio(b) != 0;
        const std::vector<float> expected =
            v41reference::rotaryFrequencies(c.ropeHeadDimension, compressed ? c.compressionRopeTheta : c.ropeTheta,
                                            compressed ? c.ropeOriginalLength : 0, c.ropeFactor,
                                            static_cast<double>(c.ropeBetaFast), static_cast<double>(c.ropeBetaSlow));
        const DeepSeekV41RotaryTable& table = model.tables()[static_cast<std::size_t>(b)];
        EXPECT_TRUE(table.isOnDemand);
        // An on-demand table carries its frequencies but no precomputed cosines.
        EXPECT_TRUE(table.cosines.empty());
        EXPECT_EQ(table.frequencies, expected);
        // Checked on all blocks, so a flag on a wrong block fails just as a missing one on the
        // source does.
        EXPECT_EQ(model.geometries()[static_cast<std::size_t>(b)].isCandidateSource, b == c.candidateSourceLayer);
    }
}

// The recorded pass size is the effective one: an absent size, or a size above the prompt length,
// is recorded as the prompt length.
TEST(V41ModelDriver, PassSizesCutTheFirstBlockAndAreRecorded) {
    DeepSeekV41Model& model = *shared().model;
    const auto ids = promptIDs(10, vocabulary());
    struct Case {
        const char* name;
        std::optional<std::int64_t> passTokens;
        int passes;
        std::int64_t recorded;
    };
    // Ten ids in passes of 4 go in as 4, 4 and 2, which makes 3 passes. A size of 20 is cut down
    // to 10 and gives a single pass.
    for (const Case c : {Case{"passes of 4", 4, 3, 4}, Case{"absent", std::nullopt, 1, 10},
                         Case{"larger than the prompt", 20, 1, 10}}) {
        SCOPED_TRACE(c.name);
        PassCounter counter;
        auto [step, state] = model.prefill(ids, 12, c.passTokens, {}, counter.progress());
        EXPECT_EQ(counter.passes, c.passes);
        EXPECT_EQ(state.prefillPassTokenCount, c.recorded);
        // However the prompt is cut, its passes belong to one first block, so this count stays at
        // 10.
        EXPECT_EQ(state.firstBlockTokenCount, 10);
        EXPECT_EQ(state.nextPosition, 10);
    }
}

// A recorded span holds the start position, the number of ids and the pass size. Single ids still
// advance the position, so later spans start after them.
TEST(V41ModelDriver, ExtensionsOfTwoOrMoreIdsAreRecorded) {
    DeepSeekV41Model& model = *shared().model;
    auto [step, state] = model.prefill(promptIDs(3, vocabulary()), 20, std::nullopt);
    model.extend({9}, state, std::nullopt);
    EXPECT_TRUE(state.laterBlockSpans.empty()) << "a one-id extension records nothing";
    PassCounter counter;
    // The one-id extension moved the position from 3 to 4, so this block starts at 4. Its 5 ids in
    // passes of 2 run as 2, 2 and 1.
    model.extend({10, 11, 12, 13, 14}, state, 2, {}, counter.progress());
    EXPECT_EQ(counter.passes, 3);
    ASSERT_EQ(state.laterBlockSpans.size(), 1u);
    EXPECT_EQ(state.laterBlockSpans[0], (DeepSeekV41LaterBlock{4, 5, 2}));
    model.extend({15, 16}, state, std::nullopt);
    ASSERT_EQ(state.laterBlockSpans.size(), 2u);
    // The block starts at 4 + 5 = 9, and without a given pass size its own length of 2 is
    // recorded.
    EXPECT_EQ(state.laterBlockSpans[1], (DeepSeekV41LaterBlock{9, 2, 2}));
    // 3 prompt ids, then 1, 5 and 2 from the extensions, make 11.
    EXPECT_EQ(state.nextPosition, 11);
    EXPECT_EQ(static_cast<std::int64_t>(state.consumedTokenIDs.size()), 11);
}

// The cases share their states and run in table order, so a refused call that changed a state
// would disturb the cases after it and the checks at the end.
TEST(V41ModelDriver, LimitsAndIdsAreCheckedBeforeAnyPass) {
    DeepSeekV41Model& model = *shared().model;
    const auto five = promptIDs(5, vocabulary());
    // The limit equals the prompt length, so the state is valid but has no room for another
    // position.
    auto [step, atLimitState] = model.prefill(five, 5, std::nullopt);
    // Plain references, which the lambdas below can capture.
    auto& atLimit = atLimitState;
    // This is a copy, so clearing it leaves atLimit prefilled for the case that decodes at the
    // limit.
    DeepSeekV41GenerationState cleared = atLimit;
    cleared.clear();
    // Five ids under a limit of 7 leave room for two more: a 2-id extension fits and a 3-id one
    // does not.
    auto [step2, roomyState] = model.prefill(five, 7, std::nullopt);
    auto& roomy = roomyState;
    const std::int64_t positions = model.positionCount();
    const std::string outside = " is outside the " + std::to_string(vocabulary()) + "-entry vocabulary";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    const Case cases[] = {
        {"prefill without ids", [&] { model.prefill({}, 5, std::nullopt); },
         "configuration: prefill requires at least one token"},
        {"prefill pass of 0", [&] { model.prefill(five, 5, 0); }, "configuration: a prefill pass of 0 tokens"},
        {"limit below the prompt", [&] { model.prefill(five, 4, std::nullopt); },
         "configuration: decode position limit 4 cannot hold a 5-token prompt inside the " + std::to_string(positions) +
             " positions this model was built for"},
        {"limit beyond the model", [&] { model.prefill(five, positions + 1, std::nullopt); },
         "configuration: decode position limit " + std::to_string(positions + 1) +
             " cannot hold a 5-token prompt inside the " + std::to_string(positions) +
             " positions this model was built for"},
        {"prefill id beyond the vocabulary",
         [&] {
             // Ids start at 0, so the vocabulary size is the first id outside. The valid 1 before
             // it shows that the check looks past the first id.
             model.prefill({1, vocabulary()}, 5, std::nullopt);
         },
         "configuration: token id " + std::to_string(vocabulary()) + outside},
        {"negative id", [&] { model.prefill({-1}, 5, std::nullopt); }, "configuration: token id -1" + outside},
        {"decode at the limit", [&] { model.decode(1, atLimit); },
         "configuration: decode position 5 reaches this run's limit 5"},
        {"decode on a cleared state", [&] { model.decode(1, cleared); },
         "configuration: decode requires a prefilled state"},
        {"decode id beyond the vocabulary", [&] { model.decode(vocabulary(), roomy); },
         "configuration: token id " + std::to_string(vocabulary()) + outside},
        {"extension without ids", [&] { model.extend({}, roomy, std::nullopt); },
         "configuration: an extension needs at least one token"},
        {"extension of a cleared state", [&] { model.extend({1}, cleared, std::nullopt); },
         "configuration: an extension requires a prefilled state"},
        {"extension beyond the limit",
         [&] {
             // Position 5 plus 3 ids gives 8, one past the limit of 7.
             model.extend({1, 2, 3}, roomy, std::nullopt);
         },
         "configuration: a 3-id block at position 5 exceeds this run's limit 7"},
        {"extension pass of 0",
         [&] {
             // Two ids would fit under the limit, so the pass size is the reason for this refusal.
             model.extend({1, 2}, roomy, 0);
         },
         "configuration: an extension pass of 0 tokens"},
        {"pass beyond the limit",
         [&] {
             // Calls the pass directly, without extend in front of it. The pass has its own limit
             // check, with a message that speaks of a pass and not of a block.
             model.forwardPass({1, 2, 3}, roomy);
         },
         "configuration: a 3-token pass at position 5 exceeds this run's limit 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v41Refusal(c.call), c.expected);
    }
    EXPECT_EQ(roomy.nextPosition, 5) << "no refused call fed anything";
    EXPECT_TRUE(roomy.usable) << "a refusal before the pass starts leaves the state whole";
    // Two passes of one id take the position from 5 to 7, and the success also shows that the
    // refusals above left the state fit for use.
    model.extend({1, 2}, roomy, 1);
    EXPECT_EQ(roomy.nextPosition, 7) << "a pass may end exactly at the limit";
}

// Equal maxima go to the lowest index. A value that is not finite is refused wherever it stands,
// with its index in the message.
TEST(V41ModelDriver, GreedyChoice) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::string expected;
    };
    // In {9, 1, NaN, 0} a plain maximum scan would settle on index 0, since comparisons with NaN
    // are false; the expected refusal needs an explicit check of the values.
    const Case cases[] = {
        {"first of two equal maxima", {1, 3, 3}, "1"},
        {"all equal", {2, 2, 2, 2}, "0"},
        {"negative values", {-5, -1, -3}, "1"},
        {"NaN after a larger value",
         {9, 1, nan, 0},
         "configuration: logit 2 is not finite; refusing to choose a token"},
        {"infinity", {1, inf}, "configuration: logit 1 is not finite; refusing to choose a token"},
        {"no logits", {}, "configuration: cannot choose a token from no logits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        const std::string refusal = v41Refusal([&] { got = std::to_string(DeepSeekV41Model::chooseGreedy(c.logits)); });
        // One string comparison serves both outcomes: the chosen id when nothing was refused, the
        // message otherwise.
        EXPECT_EQ(refusal == "no refusal" ? got : refusal, c.expected);
    }
}

// Answers one id fewer than asked for on its second call.
class ShortRows final : public DeepSeekV41EngramIndexSource {
public:
    DeepSeekV41EngramIndices indices(std::span<const std::int64_t> tokens) override {
        DeepSeekV41EngramIndices rows = inner_->indices(tokens);
        // The first call passes through untouched, so a prefill in one pass succeeds and the
        // shortened answer reaches the pass after it.
        if (++calls_ == 2) rows.pop_back();
        return rows;
    }

private:
    // generatedEngramRows returns a factory, and the second pair of parentheses calls it at once
    // to get the source.
    std::unique_ptr<DeepSeekV41EngramIndexSource> inner_ = generatedEngramRows(unitConfig())();
    int calls_ = 0;
};

// Two ids come back with rows for one. The pass notices the mismatch, and the state is then marked
// unusable instead of being rolled back.
TEST(V41ModelDriver, RowsForTooFewIdsFailThePassAndLeaveTheStateUnusable) {
    DeepSeekV41Model model(unitConfig(), shared().source, [] { return std::make_unique<ShortRows>(); }, 32,
                           DeepSeekV41ExpertActivation::referenceFP8, nullptr, {});
    auto [step, prefilled] = model.prefill(promptIDs(3, vocabulary()), 20, std::nullopt);
    auto& state = prefilled;
    EXPECT_EQ(v41Refusal([&] {
                  model.extend({4, 5}, state, std::nullopt);
              }),
              "engram: the row-address source returned rows for 1 tokens and 2 blocks; this pass has 2 tokens and 2 "
              "Engram blocks");
    EXPECT_FALSE(state.usable);
    // The failed pass does not advance the position, so the position alone does not tell that the
    // state is spoiled; the usable flag does.
    EXPECT_EQ(state.nextPosition, 3);
    // Id and position would both be acceptable here, so the refusal comes from the earlier
    // failure.
    EXPECT_EQ(v41Refusal([&] { model.decode(4, state); }),
              "configuration: a pass failed part-way through this generation; its state takes no further pass until "
              "it is prefilled or restored again");
}

TEST(V41ModelDriver, ACancellationInsideTheBlocksLeavesTheStateUnusableAndOneBeforeLeavesItWhole) {
    DeepSeekV41Model& model = *shared().model;
    // A type local to the test, so no exception raised by the model itself can satisfy
    // EXPECT_THROW.
    struct Stop {};
    for (const int stopAt : {1, 4}) {
        SCOPED_TRACE("stop at check " + std::to_string(stopAt));
        // Prefilled anew for each round, because stopping at check 4 leaves its state unusable.
        auto [step, state] = model.prefill(promptIDs(4, vocabulary()), 20, std::nullopt);
        const auto before = state.caches[0].window;
        int checks = 0;
        EXPECT_THROW(model.decode(7, state,
                                  [&] {
                                      if (++checks == stopAt) throw Stop{};
                                  }),
                     Stop);
        EXPECT_EQ(state.nextPosition, 4);
        EXPECT_EQ(state.usable, stopAt == 1) << "the first check comes before anything changes";
        if (stopAt == 1) {
            // The same decode is repeated on the same state, which shows that a stop at the first
            // check can simply be retried.
            EXPECT_NO_THROW(model.decode(7, state));
        }
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace v41modeltesting;

// The greedy continuation of a 9-id prompt fed in passes of `passTokens`: every step's logits.
std::vector<std::vector<float>> greedyRun(DeepSeekV41Model& model, std::int64_t passTokens, int steps) {
    auto [step, state] = model.prefill(promptIDs(9, unitConfig().vocabularySize), 40, passTokens);
    // The prefill's logits come first, so the result has steps + 1 entries: 9 for 8 decodes.
    std::vector<std::vector<float>> logits{step.logits};
    for (int i = 0; i < steps; ++i) {
        // Each run feeds its own choices back, so a single differing choice would also change the
        // input of the steps after it.
        step = model.decode(step.greedyTokenID, state);
        logits.push_back(step.logits);
    }
    return logits;
}

TEST(V41ModelDriver, EveryPassSizeGivesTheSameContinuation) {
    DeepSeekV41Model& model = *shared().model;
    // The baseline takes all 9 ids in one pass. The cuts below take 9 passes of 1, then 2, 2, 2, 2
    // and 1, then 4, 4 and 1.
    const auto whole = greedyRun(model, 9, 8);
    struct Case {
        const char* name;
        DeepSeekV41Model* model;
        std::int64_t passTokens;
    };
    for (const Case c :
         {Case{"passes of 1", &model, 1}, Case{"passes of 2", &model, 2}, Case{"passes of 4", &model, 4}}) {
        SCOPED_TRACE(c.name);
        const auto cut = greedyRun(*c.model, c.passTokens, 8);
        ASSERT_EQ(cut.size(), whole.size());
        for (std::size_t s = 0; s < whole.size(); ++s) {
            EXPECT_EQ(DeepSeekV41Model::chooseGreedy(cut[s]), DeepSeekV41Model::chooseGreedy(whole[s])) << "step " << s;
            // Other summation orders may flip a bfloat16 rounding, which the FP8 round trips inside
            // the blocks can turn into a step of a few percent; a cache or position fault moves the
            // logits by their whole range.
            float worst = 0, largest = 0;
            for (std::size_t i = 0; i < whole[s].size(); ++i) {
                worst = std::max(worst, std::abs(cut[s][i] - whole[s][i]));
                largest = std::max(largest, std::abs(whole[s][i]));
            }
            // The bound scales with the step's largest logit: with a largest magnitude of 20, a
            // difference of up to 2 passes.
            EXPECT_LE(worst, 0.1f * largest) << "step " << s;
        }
    }
}

}  // namespace
}  // namespace corvane
