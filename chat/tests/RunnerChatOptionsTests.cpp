// What every chat engine over a decode runner takes from its options: the request a turn makes and
// the least budget a turn is admitted at.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/RunnerChatOptions.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

// Both requests carry the artifact, its authority, the prompt, the budget and the token limit; only
// the DeepSeek options' request states the queue depth (the basics' leaves the runner's knobs).
TEST(RunnerChatOptions, ATurnsRequestStatesTheChatsLimitsAndQueueDepth) {
    RunnerChatOptions options(3);
    options.artifactRoot = "/models/v4";
    options.budgetBytes = 5000;
    struct Case {
        const char* name;
        RunRequest request;
        std::string root;
        RunKnobs knobs;
    };
    RunKnobs depthThree;
    depthThree.queueDepth = 3;
    const std::vector<Case> cases{
        {"DeepSeek options", options.request(ModelID::deepseekV4Flash, {7, 8}, 12), "/models/v4", depthThree},
        {"basics", options.RunnerChatBasics::request(ModelID::deepseekV4Flash, "/models/q4", nullptr, {7, 8}, 12),
         "/models/q4", RunKnobs{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request.model, ModelID::deepseekV4Flash);
        EXPECT_EQ(c.request.artifact.root, c.root);
        EXPECT_EQ(c.request.artifact.runtimeAuthority, nullptr);
        EXPECT_EQ(std::get<Prompt::TokenIDs>(c.request.prompt.value).ids, (std::vector<std::int64_t>{7, 8}));
        EXPECT_EQ(c.request.memoryBudgetBytes, 5000u);
        EXPECT_EQ(c.request.maximumNewTokens, 12);
        EXPECT_EQ(c.request.knobs, c.knobs);
    }
    EXPECT_EQ(options.knobs(), depthThree);
}

// The least budget is the first that admits at or above the minimum, the minimum itself when it
// admits; none below 2^64 is refused in the family's words.
TEST(RunnerChatOptions, TheLeastTurnBudgetIsTheFirstAdmittedOne) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::uint64_t minimum;
        std::uint64_t admittedFrom;
        std::optional<std::uint64_t> least;
    };
    for (const Case& c : {Case{"above the minimum", 10, 1'000'003, 1'000'003}, Case{"the minimum", 64, 7, 64},
                          Case{"the largest budget", 1, most, most}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leastTurnBudget(c.minimum, "V4", [&](std::uint64_t budget) { return budget >= c.admittedFrom; }),
                  c.least);
    }
    try {
        (void)leastTurnBudget(1, "V4.1", [](std::uint64_t) { return false; });
        ADD_FAILURE() << "no budget admits, yet one was found";
    } catch (const RunError& error) {
        EXPECT_EQ(error.errorCase(),
                  RunError::Case(RunError::ArtifactNotReady{"no budget below 2^64 bytes holds the V4.1 turn"}));
    }
}

}  // namespace
}  // namespace corvane
