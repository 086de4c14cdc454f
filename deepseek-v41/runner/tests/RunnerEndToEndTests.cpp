// The V4.1 runner end to end over the generated unit artifact: admitted through the artifact
// workload's factory, run on its decode thread at a stated scale, its greedy ids against the
// float64 reference, and nothing of the run left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/tests/AdmissionRig.hpp"

namespace corvane {
namespace {

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

struct EndToEndRun {
    std::vector<std::int64_t> ids;
    std::optional<RunSummary> summary;
    std::vector<std::string> logs;
    std::string error;
};

EndToEndRun runThroughTheRunner(v41runnertest::AdmissionRig& rig) {
    DeepSeekV41DecodeRunnerOptions options;
    options.engineSettings.capturesEnvironment = false;
    auto factory = std::make_shared<DeepSeekV41ArtifactWorkloadFactory>(rig.factory);
    auto runner =
        std::make_unique<DeepSeekV41DecodeRunner>(DeepSeekV41RunnerScale::stated(3'410'000'000, 64), factory, options);
    EndToEndRun run;
    RunSession session = runner->start(rig.request);
    try {
        while (auto event = session.events.next()) {
            if (const auto* token = event->as<RunEvent::Token>()) run.ids.push_back(token->token.tokenID);
            if (const auto* log = event->as<RunEvent::Log>()) run.logs.push_back(log->line);
            if (const auto* finished = event->as<RunEvent::Finished>()) run.summary = finished->summary;
        }
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    while (session.payloadFlow->next()) {}
    runner.reset();  // joins the decode thread
    return run;
}

TEST(V41RunnerEndToEnd, GreedyIDsEqualTheReferenceAndNothingIsLeftOpen) {
    constexpr std::int64_t newTokens = 5;
    v41runnertest::AdmissionRig rig("runner-end-to-end");
    std::vector<std::int64_t> prompt;
    for (std::int64_t i = 0; i < 9; ++i) prompt.push_back(1 + (i * 7 + 3) % (rig.vocabularySize - 1));
    rig.request.prompt = Prompt::tokenIDs(prompt);
    rig.request.maximumNewTokens = newTokens;
    rig.request.model = ModelID::deepseekV41Flash;

    const std::size_t descriptorsBefore = openDescriptorCount();
    const EndToEndRun run = runThroughTheRunner(rig);
    ASSERT_EQ(run.error, "");
    ASSERT_TRUE(run.summary.has_value());

    const v41reference::V41NetworkReference reference(v41testing::goodArtifact(), {});
    const v41reference::V41GreedyRun expected = v41reference::runGreedy(reference, prompt, newTokens - 1);
    for (const double margin : expected.topMargins) {
        ASSERT_GT(margin, 2e-2) << "the generated weights make a reference choice a near-tie";
    }
    // The run stops after the end-of-sentence id when the reference reaches it.
    std::vector<std::int64_t> wanted;
    for (const std::int64_t id : expected.ids) {
        wanted.push_back(id);
        if (id == 2) break;
    }
    EXPECT_EQ(run.ids, wanted);
    EXPECT_EQ(run.summary->tokenIDs, wanted);
    ASSERT_TRUE(run.summary->resultJSON.has_value());
    ASSERT_FALSE(run.logs.empty());
    EXPECT_EQ(run.logs.back(), "read path: page cache");
    EXPECT_TRUE(run.summary->budgetRespected);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor of the run is still open";
}

}  // namespace
}  // namespace corvane
