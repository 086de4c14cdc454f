// One chat turn end to end for Qwen4: the runtime prepared over the generated chat-preset container
// under a local publication, the conversation encoded by the prepared tokenizer, the prepared runner
// driven by the run controller; its ids equal the float64 reference's greedy ids and the reply is
// their decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "qwen4/reference/Qwen4ModelReference.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"

namespace corvane {
namespace {

// The float64 reference's greedy tokens over a generated container of the test-artifact cache,
// computed once per build tree (the reference is nearly all of this test's time) and kept beside the
// container, keyed by the container's own key, the prompt and the step count.
std::vector<std::int64_t> qwen4CachedGreedyTokens(const std::filesystem::path& container,
                                                  const std::vector<std::int64_t>& prompt, std::int64_t steps) {
    const std::string containerKey = readWholeFile((container / "key.txt").string(), testFileCap);
    std::string inputs =
        "qwen4 reference greedy tokens; container {" + containerKey + "}; steps " + std::to_string(steps) + "; prompt";
    for (const std::int64_t id : prompt) inputs += " " + std::to_string(id);
    const std::filesystem::path cached =
        testing_support::cachedTestArtifact({"qwen4-reference", inputs}, [&](const std::filesystem::path& into) {
            const qwenreference::Qwen4ModelReference reference(container.string());
            writeFileAtomically((into / "greedy.json").string(),
                                nlohmann::json(reference.greedyTokens(prompt, steps)).dump());
        });
    return nlohmann::json::parse(readWholeFile((cached / "greedy.json").string(), testFileCap))
        .get<std::vector<std::int64_t>>();
}

class RunControllerQwen4Test : public ::testing::Test {
protected:
};

TEST_F(RunControllerQwen4Test, APreparedTurnEqualsTheReferenceAndDecodesToTheReply) {
    const qwen4runtesting::Tree tree(qwen4runtesting::chatPresetTree());
    const Qwen4RunSettings run = tree.settings(std::nullopt);
    const ModelRuntime runtime = makeQwen4Runtime({run.source, run.publication, run.rankFile});

    Conversation conversation;
    Message user;
    user.role = Message::Role::user;
    user.text = "hello there";
    conversation.messages = {user};
    conversation.settings.reasoningEffort = "off";
    ArtifactReference artifact;
    artifact.root = tree.authority->rootURL();
    artifact.runtimeAuthority = tree.authority;
    const PreparedModelRuntime prepared = runtime.preparation(artifact, conversation, std::nullopt);
    const std::vector<std::int64_t> prompt = prepared.tokenizer->encode({{Message::Role::user, user.text}});

    constexpr std::int64_t newTokens = 3;
    ManualMainExecutor main;
    std::shared_ptr<RunController> controller = RunController::create(main);
    RunController::Start start;
    start.request = tree.request(prompt, 3'000'000'000);
    start.request.maximumNewTokens = newTokens;
    controller->start(*prepared.runner, std::move(start));
    ASSERT_TRUE(main.pumpUntil([&] { return !controller->snapshot().state.isLive(); }, std::chrono::minutes(5)));
    const RunSnapshot& snapshot = controller->snapshot();
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>()) << snapshot.log.back();
    ASSERT_TRUE(snapshot.summary.has_value());

    std::vector<std::int64_t> expected;
    const auto& stops = Qwen4DecodeRunner::defaultStopTokenIDs();
    for (const std::int64_t id : qwen4CachedGreedyTokens(qwen4runtesting::chatPresetTree(), prompt, newTokens)) {
        expected.push_back(id);
        if (std::find(stops.begin(), stops.end(), id) != stops.end()) break;
    }
    EXPECT_EQ(snapshot.summary->tokenIDs, expected);
    EXPECT_EQ(prepared.tokenizer->decode(snapshot.summary->tokenIDs), prepared.tokenizer->decode(expected));
}

}  // namespace
}  // namespace corvane
