// One chat turn end to end for DeepSeek V4 Flash: the runtime prepared over the generated tiny
// artifact republished under the product's identity, the conversation encoded by the prepared
// tokenizer, the prepared runner (a budget above the product threshold dials it, and the dial runs
// so small an artifact) driven by the run controller; its ids are the float64 reference's greedy
// ids and the reply is their decode.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/reference/V4ReferenceModel.hpp"
#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/testing/ControllerTurn.hpp"
#include "run-control/testing/DeepSeekV4ProductArtifact.hpp"

namespace corvane {
namespace {

// The dial pins the whole tiny artifact within this budget.
constexpr std::uint64_t v4TurnBudget = 4'000'000'000;
constexpr std::int64_t v4TurnNewTokens = 4;
// Greedy ids are compared only where the reference's top two logits are further apart than this
// share of the largest logit (an FP8 rounding boundary moves the runner's by about 1e-3).
constexpr double v4TurnSmallestComparableGap = 2e-2;
// The chat template's own tokens hold the learned routing's smallest margin near 9e-3, five times
// what the runner's rounding moves a routing score by.
constexpr double v4TurnSmallestComparableRouterMargin = 5e-3;
// A message whose reference, after the chat template, keeps those margins.
constexpr const char* v4TurnMessage = "x";

TEST(RunControllerDeepSeekV4, APreparedTurnEqualsTheReferenceAndDecodesToTheReply) {
    const runtimetesting::V4ProductArtifact artifact;
    const ArtifactReference reference = artifact.reference();
    const ModelRuntime runtime = makeDeepSeekV4Runtime();
    Conversation conversation;
    conversation.settings.memoryBudgetBytes = v4TurnBudget;
    const PreparedModelRuntime prepared = runtime.preparation(reference, conversation, std::nullopt);
    ASSERT_TRUE(prepared.runner);
    const auto* runner = dynamic_cast<const DeepSeekV4DecodeRunner*>(prepared.runner.get());
    ASSERT_NE(runner, nullptr);
    ASSERT_EQ(runner->scale(), DeepSeekV4RunnerScale::dial(v4TurnBudget));

    const v4reference::V4ReferenceCheckpoint checkpoint(testing_v4::repackedCheckpoint().string());
    const std::vector<std::int64_t> prompt = prepared.tokenizer->encode({{Message::Role::user, v4TurnMessage}});
    const v4reference::V4ReferenceProbe probe =
        v4reference::runV4ReferenceProbe(checkpoint, prompt, v4TurnNewTokens - 1);
    ASSERT_EQ(probe.ids.size(), static_cast<std::size_t>(v4TurnNewTokens));
    for (std::size_t i = 0; i < probe.topGaps.size(); ++i) {
        ASSERT_GT(probe.topGaps[i], v4TurnSmallestComparableGap)
            << "step " << i << ": the reference's top-2 margin is too small for greedy ids to be compared";
    }
    ASSERT_GT(probe.margins.router, v4TurnSmallestComparableRouterMargin)
        << "the reference's learned routing is nearly tied";

    RunRequest request;
    request.model = ModelID::deepseekV4Flash;
    request.artifact = reference;
    request.prompt = Prompt::tokenIDs(prompt);
    request.memoryBudgetBytes = v4TurnBudget;
    request.maximumNewTokens = v4TurnNewTokens;
    const std::optional<RunSnapshot> ended =
        runtimetesting::runControllerTurn(*prepared.runner, std::move(request), prepared.tokenizer);
    ASSERT_TRUE(ended.has_value());
    const RunSnapshot& snapshot = *ended;
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>()) << snapshot.log.back();
    ASSERT_TRUE(snapshot.summary.has_value());
    const std::vector<std::int64_t>& ids = snapshot.summary->tokenIDs;
    // A chat control may end the run before the reference's last step; every id up to there is the
    // reference's.
    ASSERT_FALSE(ids.empty());
    ASSERT_LE(ids.size(), probe.ids.size());
    EXPECT_EQ(
        ids, std::vector<std::int64_t>(probe.ids.begin(), probe.ids.begin() + static_cast<std::ptrdiff_t>(ids.size())));
    EXPECT_EQ(snapshot.generatedText, prepared.tokenizer->decode(ids));
}

}  // namespace
}  // namespace corvane
