// One chat turn end to end for DeepSeek V4.1 Flash: the runtime prepared over the generated tiny
// artifact republished as a known release, the conversation encoded by the prepared tokenizer, the
// prepared runner (a budget above the product minimum states its scale), given the generated
// artifact's own Engram hash constants, driven by the run controller; its ids are the float64
// reference's greedy ids and the reply is their decode.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/testing/V41GeneratedWorkloadFactory.hpp"
#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"
#include "run-control/testing/ControllerTurn.hpp"
#include "run-control/testing/DeepSeekV41ProductArtifact.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t v41TurnBudget = 4'000'000'000;
constexpr std::int64_t v41TurnNewTokens = 4;
// Greedy ids are compared only where the reference's top two logits are further apart than this
// share of the largest logit.
constexpr double v41TurnSmallestComparableGap = 2e-2;
constexpr double v41TurnSmallestComparableRouterMargin = 1e-2;
// A message whose reference, after the chat template, keeps those margins.
constexpr const char* v41TurnMessage = "hello";

TEST(RunControllerDeepSeekV41, APreparedTurnEqualsTheReferenceAndDecodesToTheReply) {
    const runtimetesting::V41ProductArtifact artifact;
    const ArtifactReference reference = artifact.reference();
    const ModelRuntime runtime = makeDeepSeekV41Runtime();
    Conversation conversation;
    conversation.settings.memoryBudgetBytes = v41TurnBudget;
    const PreparedModelRuntime prepared = runtime.preparation(reference, conversation, std::nullopt);
    ASSERT_TRUE(prepared.runner);
    const auto* runner = dynamic_cast<const DeepSeekV41DecodeRunner*>(prepared.runner.get());
    ASSERT_NE(runner, nullptr);
    ASSERT_TRUE(std::holds_alternative<DeepSeekV41RunnerScale::Stated>(runner->scale().value));
    const auto* preparedFactory = dynamic_cast<const DeepSeekV41ArtifactWorkloadFactory*>(runner->factory().get());
    ASSERT_NE(preparedFactory, nullptr);
    // The product runner knows only the published Engram hash geometry, which the tiny model's
    // vocabulary cannot have; the same runner over the generator's recorded constants runs it.
    auto factory = std::make_shared<DeepSeekV41ArtifactWorkloadFactory>(*preparedFactory);
    const DeepSeekV41ArtifactWorkloadFactory generated = v41testing::generatedWorkloadFactory(artifact.folder);
    factory->engramConstants = generated.engramConstants;
    factory->knownReleases = generated.knownReleases;
    DeepSeekV41DecodeRunner statedRunner(runner->scale(), factory);

    const std::vector<std::int64_t> prompt = prepared.tokenizer->encode({{Message::Role::user, v41TurnMessage}});
    const v41reference::V41NetworkReference network(artifact.folder, {});
    const v41reference::V41GreedyRun greedy = v41reference::runGreedy(network, prompt, v41TurnNewTokens - 1);
    ASSERT_EQ(greedy.ids.size(), static_cast<std::size_t>(v41TurnNewTokens));
    for (std::size_t i = 0; i < greedy.topMargins.size(); ++i) {
        ASSERT_GT(greedy.topMargins[i], v41TurnSmallestComparableGap)
            << "step " << i << ": the reference's top-2 margin is too small for greedy ids to be compared";
    }
    ASSERT_GT(greedy.smallestRouterMargin, v41TurnSmallestComparableRouterMargin)
        << "the reference's learned routing is nearly tied";

    RunRequest request;
    request.model = ModelID::deepseekV41Flash;
    request.artifact = reference;
    request.prompt = Prompt::tokenIDs(prompt);
    request.memoryBudgetBytes = v41TurnBudget;
    request.maximumNewTokens = v41TurnNewTokens;
    const std::optional<RunSnapshot> ended =
        runtimetesting::runControllerTurn(statedRunner, std::move(request), prepared.tokenizer);
    ASSERT_TRUE(ended.has_value());
    const RunSnapshot& snapshot = *ended;
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>()) << snapshot.log.back();
    ASSERT_TRUE(snapshot.summary.has_value());
    const std::vector<std::int64_t>& ids = snapshot.summary->tokenIDs;
    // A chat control may end the run before the reference's last step; every id up to there is the
    // reference's.
    ASSERT_FALSE(ids.empty());
    ASSERT_LE(ids.size(), greedy.ids.size());
    EXPECT_EQ(ids, std::vector<std::int64_t>(greedy.ids.begin(),
                                             greedy.ids.begin() + static_cast<std::ptrdiff_t>(ids.size())));
    EXPECT_EQ(snapshot.generatedText, prepared.tokenizer->decode(ids));
}

}  // namespace
}  // namespace corvane
