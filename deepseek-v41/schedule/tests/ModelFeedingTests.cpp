// A turn's plan applied to the model over the generated unit artifact, hashing Engram rows with the
// generator's constants: both later-turn shapes and every pass size continue like one prefill pass
// of the whole prompt (greedy ids equal); continuations feed only the new ids;
// a state that cannot be continued is prefilled again with the reason; refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "deepseek-v41/schedule/testing/DeepSeekV41ModelFeeding.hpp"
#include "deepseek-v41/schedule/tests/ScheduleRefusal.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"

namespace corvane {
namespace {

namespace feeding = DeepSeekV41ModelFeeding;
using Ids = std::vector<std::int64_t>;
using Shape = DeepSeekV41LaterTurnShape;
using v41modeltesting::unitConfig;

constexpr std::int64_t limit = 64;

// The model over the unit artifact with the generator's Engram hashing.
DeepSeekV41Model& model() {
    static const v41testing::V41GeneratedEngram engram = v41testing::readGeneratedEngram(v41testing::goodArtifact());
    static const std::shared_ptr<DeepSeekV41WeightSource> source = v41modeltesting::unitWeightSource();
    static DeepSeekV41Model value(
        unitConfig(), source, [] { return v41testing::makeIndexSource(engram, unitConfig()); }, 96,
        DeepSeekV41ExpertActivation::referenceFP8, nullptr, DeepSeekV4Diagnostics{});
    return value;
}

// The greedy ids of the prompt and three decode steps after it, and their logits.
struct Continuation {
    Ids ids;
    std::vector<std::vector<float>> logits;
};

Continuation continuation(DeepSeekV41Step step, DeepSeekV41GenerationState& state, std::int64_t steps) {
    Continuation out;
    for (std::int64_t i = 0;; ++i) {
        out.ids.push_back(step.greedyTokenID);
        out.logits.push_back(step.logits);
        if (i == steps) return out;
        step = model().decode(step.greedyTokenID, state);
    }
}

double relativeDifference(const std::vector<float>& ours, const std::vector<float>& reference) {
    double largest = 0, difference = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        largest = std::max(largest, std::fabs(static_cast<double>(reference[i])));
        difference = std::max(difference, std::fabs(static_cast<double>(ours[i]) - reference[i]));
    }
    return difference / largest;
}

// The whole prompt prefilled in one pass: what every plan of the same ids must continue like.
const Continuation& onePassContinuation(const Ids& prompt) {
    static std::map<Ids, Continuation> done;
    auto found = done.find(prompt);
    if (found == done.end()) {
        auto [step, state] = model().prefill(prompt, limit, std::nullopt);
        found = done.emplace(prompt, continuation(step, state, 3)).first;
    }
    return found->second;
}

// Passes of other sizes round their bfloat16 and FP8 intermediates at other points, so the logits
// agree only to a few percent of the largest; the greedy ids agree exactly.
void expectSameContinuation(const Continuation& ours, const Continuation& expected) {
    ASSERT_EQ(ours.ids, expected.ids);
    for (std::size_t i = 0; i < ours.logits.size(); ++i)
        EXPECT_LE(relativeDifference(ours.logits[i], expected.logits[i]), 5e-2) << "step " << i;
}

struct FeedCase {
    std::string name;
    Shape shape;
    std::vector<DeepSeekV41PositionRange> blocks;
    std::optional<std::int64_t> passTokens;
    std::int64_t firstTurn;
};

TEST(V41ModelFeeding, GreedyIdsEqualForBothShapesAndEveryPassSize) {
    const Ids prompt = v41modeltesting::promptIDs(9, unitConfig().vocabularySize);
    const std::vector<FeedCase> cases{
        {"one id per pass, one prefill pass", Shape::oneIDPerPass, {}, std::nullopt, 4},
        {"one id per pass, passes of 2", Shape::oneIDPerPass, {}, 2, 4},
        {"declared blocks, passes of 1", Shape::block, {{5, 7}}, 1, 4},
        {"declared blocks, passes of 3", Shape::block, {{6, 9}}, 3, 4},
        {"the rest as one block, one pass", Shape::block, {}, std::nullopt, 4},
        {"a first turn of one id, passes of 4", Shape::block, {{1, 5}}, 4, 1},
    };
    for (const FeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        feeding::Planned planned = feeding::plan(model(), prompt, c.firstTurn, std::nullopt, limit, c.passTokens,
                                                 c.shape, c.blocks, {}, {}, {});
        EXPECT_EQ(planned.state.consumedTokenIDs, prompt);
        EXPECT_EQ(planned.state.firstBlockTokenCount, c.firstTurn);
        expectSameContinuation(continuation(planned.step, planned.state, 3), onePassContinuation(prompt));
    }
}

TEST(V41ModelFeeding, AContinuedStateFeedsOnlyTheNewIds) {
    const Ids prompt = v41modeltesting::promptIDs(9, unitConfig().vocabularySize);
    const Ids first(prompt.begin(), prompt.begin() + 5);
    const Continuation& expected = onePassContinuation(prompt);
    // A state's hasher and shared runtime are references that its passes advance, so every
    // continuation starts from a newly opened first turn.
    const auto open = [&] {
        return feeding::plan(model(), first, 5, std::nullopt, limit, 2, Shape::oneIDPerPass, {}, {}, {}, {});
    };
    feeding::Planned opened = open();
    EXPECT_EQ(opened.schedule.path, DeepSeekV41PromptSchedule::Path{DeepSeekV41PromptSchedule::FirstTurn{}});
    std::vector<std::pair<std::int64_t, std::int64_t>> reported;
    feeding::Planned continued = feeding::plan(model(), prompt, 5, opened.state, limit, 2, Shape::block, {{6, 8}}, {},
                                               {}, [&](std::int64_t done, std::int64_t total) {
                                                   reported.push_back({done, total});
                                               });
    EXPECT_EQ(continued.schedule.path, DeepSeekV41PromptSchedule::Path{DeepSeekV41PromptSchedule::Continued{5}});
    EXPECT_EQ(continued.schedule.fallbackReason, std::nullopt);
    EXPECT_EQ(reported, (std::vector<std::pair<std::int64_t, std::int64_t>>{{6, 9}, {8, 9}, {9, 9}}))
        << "no prefill report, one per group";
    EXPECT_EQ(continued.state.laterBlockSpans, (std::vector<DeepSeekV41LaterBlock>{{6, 2, 2}}));
    expectSameContinuation(continuation(continued.step, continued.state, 3), expected);

    // continueOrPrefill: the same continuation, a departure, and a state that failed a pass.
    feeding::ContinuedOrPrefilled c = feeding::continueOrPrefill(model(), prompt, open().state, limit, {}, {});
    EXPECT_EQ(c.path, (DeepSeekV41SessionPath{DeepSeekV41SessionPath::Continued{5, 4}}));
    EXPECT_EQ(c.state.firstBlockTokenCount, 5);
    expectSameContinuation(continuation(c.step, c.state, 3), expected);
    Ids departed = prompt;
    departed[2] = prompt[2] + 1;
    c = feeding::continueOrPrefill(model(), departed, open().state, limit, {}, {});
    EXPECT_EQ(c.path, DeepSeekV41SessionPath{DeepSeekV41SessionPath::FullPrefill{
                          "the prompt departs from the session state's tokens at position 2 (" +
                          std::to_string(departed[2]) + " against " + std::to_string(prompt[2]) + ")"}});
    EXPECT_EQ(c.state.consumedTokenIDs, departed);
    EXPECT_EQ(c.state.firstBlockTokenCount, 9);
    DeepSeekV41GenerationState broken = open().state;
    broken.usable = false;
    c = feeding::continueOrPrefill(model(), prompt, broken, limit, {}, {});
    EXPECT_EQ(c.path, DeepSeekV41SessionPath{
                          DeepSeekV41SessionPath::FullPrefill{"the session state is released or inconsistent"}});
    expectSameContinuation(continuation(c.step, c.state, 3), expected);
    feeding::Planned replanned =
        feeding::plan(model(), prompt, 5, broken, limit, std::nullopt, Shape::oneIDPerPass, {}, {}, {}, {});
    EXPECT_EQ(replanned.schedule.path, DeepSeekV41PromptSchedule::Path{DeepSeekV41PromptSchedule::Replayed{}});
    EXPECT_EQ(replanned.schedule.fallbackReason, "the session state is released or inconsistent");
    expectSameContinuation(continuation(replanned.step, replanned.state, 3), expected);
}

TEST(V41ModelFeeding, Refusals) {
    const Ids prompt = v41modeltesting::promptIDs(6, unitConfig().vocabularySize);
    feeding::Planned opened = feeding::plan(model(), Ids(prompt.begin(), prompt.begin() + 4), 4, std::nullopt, limit,
                                            std::nullopt, Shape::oneIDPerPass, {}, {}, {}, {});
    EXPECT_EQ(v41scheduletesting::refusal([&] { (void)feeding::advance(model(), {}, opened.state, {}, {}); }),
              "an advance needs at least one token");
    for (const std::int64_t bad : {std::int64_t{5}, std::int64_t{97}}) {
        EXPECT_EQ(v41scheduletesting::refusal(
                      [&] { (void)feeding::continueOrPrefill(model(), prompt, opened.state, bad, {}, {}); }),
                  "decode position limit " + std::to_string(bad) +
                      " cannot hold a 6-token prompt inside the 96 positions this model was built for");
        EXPECT_EQ(v41scheduletesting::refusal([&] {
                      (void)feeding::plan(model(), prompt, 4, opened.state, bad, std::nullopt, Shape::oneIDPerPass, {},
                                          {}, {}, {});
                  }),
                  "decode position limit " + std::to_string(bad) +
                      " cannot hold a 6-token prompt inside the 96 positions this model was built for");
    }
    // A later id outside the vocabulary fails the turn after its prefill.
    Ids outside = prompt;
    outside.back() = unitConfig().vocabularySize;
    EXPECT_EQ(v41scheduletesting::refusal([&] {
                  (void)feeding::plan(model(), outside, 4, std::nullopt, limit, std::nullopt, Shape::oneIDPerPass, {},
                                      {}, {}, {});
              }),
              "token id 256 is outside the 256-entry vocabulary");
    EXPECT_EQ(v41scheduletesting::refusal([&] {
                  (void)feeding::plan(model(), prompt, 7, std::nullopt, limit, std::nullopt, Shape::block, {}, {}, {},
                                      {});
              }),
              "a first turn of 7 ids cannot open a 6-id conversation");
}

}  // namespace
}  // namespace corvane
