// What every chat engine over a decode runner takes from its options: the request a turn makes and
// the least budget a turn is admitted at.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "chat/RunnerChatOptions.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

TEST(RunnerChatOptions, ATurnsRequestStatesTheChatsLimitsAndQueueDepth) {
    RunnerChatOptions options(3);
    options.artifactRoot = "/models/v4";
    options.budgetBytes = 5000;
    const RunRequest request = options.request(ModelID::deepseekV4Flash, {7, 8}, 12);
    EXPECT_EQ(request.model, ModelID::deepseekV4Flash);
    EXPECT_EQ(request.artifact.root, "/models/v4");
    EXPECT_EQ(std::get<Prompt::TokenIDs>(request.prompt.value).ids, (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(request.memoryBudgetBytes, 5000u);
    EXPECT_EQ(request.maximumNewTokens, 12);
    EXPECT_EQ(request.knobs, options.knobs());
    EXPECT_EQ(request.knobs.queueDepth, 3);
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
