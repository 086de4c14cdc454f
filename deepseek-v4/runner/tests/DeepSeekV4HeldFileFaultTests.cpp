// A V4 weight file swapped, truncated, deleted or made unreadable while a run streams it, or between
// two runs over one runtime authority: the run ends at the first read of it after the fault (not
// after the reply), in the runtime authority's words naming the file, its reply a prefix of the
// unfaulted reply.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "deepseek-v4/runner/tests/BoundV4Artifact.hpp"
#include "verification/testing/HeldFileFaults.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::HeldFileFault;

const std::vector<std::int64_t> v4FaultPrompt{7, 8, 9, 10, 11, 12};
constexpr std::int64_t v4FaultNewTokens = 5;
// Pins nothing (below the dial's floor): every pass streams every layer.
constexpr std::uint64_t v4StreamingBudget = 200'000'000;

struct V4Turn {
    std::vector<std::int64_t> tokens;  // as the run emitted them
    bool finished = false;
    std::string error;
};

std::vector<std::string> v4PayloadFiles(const v4runnertest::BoundV4Artifact& artifact) {
    std::vector<std::string> files;
    for (const auto& file : artifact.authority->evidence().files) {
        if (file.isPayload) files.push_back(file.path);
    }
    return files;
}

void v4ApplyToAll(const HeldFileFault& fault, const v4runnertest::BoundV4Artifact& artifact) {
    for (const std::string& file : v4PayloadFiles(artifact)) fault.apply(artifact.folder / file);
}

// One run; `afterPass` runs on the decode thread once pass `pass`'s logits are out.
V4Turn v4Turn(const v4runnertest::BoundV4Artifact& artifact, std::int64_t pass = -1,
              std::function<void()> afterPass = {}) {
    DeepSeekV4DecodeRunnerOptions options;
    options.engineSettings.logitsDump = nullptr;
    if (afterPass) {
        options.engineSettings.logitsObserver = [pass, afterPass](std::int64_t index, const std::vector<float>&) {
            if (index == pass) afterPass();
        };
    }
    auto runner = std::make_unique<DeepSeekV4DecodeRunner>(DeepSeekV4RunnerScale::stated(0, 8), nullptr, options);
    RunRequest request;
    request.model = ModelID::deepseekV4Flash;
    request.artifact = artifact.reference();
    request.prompt = Prompt::tokenIDs(v4FaultPrompt);
    request.memoryBudgetBytes = v4StreamingBudget;
    request.maximumNewTokens = v4FaultNewTokens;
    request.knobs.expertPoolSlots = 28;
    V4Turn outcome;
    RunSession session = runner->start(request);
    try {
        while (auto event = session.events.next()) {
            if (const auto* t = event->as<RunEvent::Token>()) outcome.tokens.push_back(t->token.tokenID);
            if (event->as<RunEvent::Finished>()) outcome.finished = true;
        }
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    while (session.payloadFlow && session.payloadFlow->next()) {}
    runner.reset();
    return outcome;
}

class V4HeldFileFaults : public ::testing::TestWithParam<HeldFileFault> {
protected:
    static void SetUpTestSuite() {
        referenceLocation_ = fs::temp_directory_path() / ("v4-held-faults-ref-" + std::to_string(::getpid()));
        const V4Turn clean = v4Turn(v4runnertest::makeBoundV4Artifact(referenceLocation_));
        ASSERT_TRUE(clean.finished) << clean.error;
        ASSERT_EQ(clean.tokens.size(), static_cast<std::size_t>(v4FaultNewTokens));
        reference_ = clean.tokens;
    }
    static void TearDownTestSuite() { fs::remove_all(referenceLocation_); }
    void TearDown() override { fs::remove_all(location); }

    fs::path location = fs::temp_directory_path() / ("v4-held-faults-" + std::to_string(::getpid()));
    static inline fs::path referenceLocation_;
    static inline std::vector<std::int64_t> reference_;
};

TEST_P(V4HeldFileFaults, MidRunEndsTheRunAtTheNextPassFirstRead) {
    const auto artifact = v4runnertest::makeBoundV4Artifact(location);
    // After the first decode pass: its token is out, the next pass's first read meets the fault.
    const V4Turn faulted = v4Turn(artifact, 1, [&] { v4ApplyToAll(GetParam(), artifact); });
    EXPECT_FALSE(faulted.finished);
    EXPECT_TRUE(testing_support::refusesOneOf(faulted.error, v4PayloadFiles(artifact))) << faulted.error;
    ASSERT_EQ(faulted.tokens.size(), 2u);
    EXPECT_TRUE(std::equal(faulted.tokens.begin(), faulted.tokens.end(), reference_.begin()));
}

TEST_P(V4HeldFileFaults, BetweenRunsRefusesTheNextRunAtItsFirstRead) {
    const auto artifact = v4runnertest::makeBoundV4Artifact(location);
    const V4Turn first = v4Turn(artifact);
    ASSERT_TRUE(first.finished) << first.error;
    EXPECT_EQ(first.tokens, reference_);
    v4ApplyToAll(GetParam(), artifact);
    const V4Turn second = v4Turn(artifact);
    EXPECT_FALSE(second.finished);
    EXPECT_TRUE(testing_support::namesOneOf(second.error, v4PayloadFiles(artifact))) << second.error;
    EXPECT_TRUE(second.tokens.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, V4HeldFileFaults, ::testing::ValuesIn(testing_support::heldFileFaults()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
