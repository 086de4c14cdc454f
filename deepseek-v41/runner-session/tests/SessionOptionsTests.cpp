// The later-turn blocks a conversation's messages give, and the checkpoint cadence's raw texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"

namespace corvane {
namespace {

using Ranges = std::vector<DeepSeekV41PositionRange>;
constexpr bool U = true;   // a user message
constexpr bool A = false;  // any other message

// A prompt rendered from k messages holds 10k + 3 ids.
std::int64_t tenPerMessage(std::int64_t k) { return 10 * k + 3; }

// A block opens at a user message that follows another kind of message, once a user message has
// come before. It starts one id before that message's rendering and runs to the end of the
// adjacent user messages.
TEST(V41SessionOptions, LaterTurnBlocksFollowTheMessages) {
    struct Case {
        std::string name;
        std::vector<bool> users;
        DeepSeekV41SessionOptions::PromptTokenCount count;
        Ranges expected;
    };
    // With 10k + 3 ids, count(2) - 1 = 22 and count(4) = 43. In the later cases a count of 0 gives
    // a start of -1, which is dropped while the next block, 39..<50, stays; 8 - 1 = 7 against an
    // end of 7 is empty; and subtracting 1 from INT64_MIN would overflow.
    const std::vector<Case> cases{
        {"no messages", {}, tenPerMessage, {}},
        {"one user message", {U}, tenPerMessage, {}},
        {"no user message", {A, A}, tenPerMessage, {}},
        {"user messages right after the first form no turn", {U, U, U}, tenPerMessage, {}},
        // count(2) - 1 ..< count(4), count(5) - 1 ..< count(6)
        {"user, assistant, user, user, assistant, user", {U, A, U, U, A, U}, tenPerMessage, {{22, 43}, {52, 63}}},
        {"user, user, assistant, user: the last starts at count(3) - 1", {U, U, A, U}, tenPerMessage, {{32, 43}}},
        {"a leading system message", {A, U, A, U}, tenPerMessage, {{32, 43}}},
        {"a turn ending the conversation with two user messages", {U, A, U, U}, tenPerMessage, {{22, 43}}},
        {"a start below 0 is left out",
         {U, A, U, A, U},
         [](std::int64_t k) -> std::int64_t { return k <= 2 ? 0 : 10 * k; },
         {{39, 50}}},
        {"a start not below its end is left out",
         {U, A, U},
         [](std::int64_t k) -> std::int64_t { return k == 2 ? 8 : 7; },
         {}},
        {"the lowest count keeps its start in range",
         {U, A, U},
         [](std::int64_t k) -> std::int64_t { return k == 2 ? INT64_MIN : 5; },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeepSeekV41SessionOptions::makeLaterTurnBlocks(c.users, c.count), c.expected);
    }
}

TEST(V41SessionOptions, AFailingCountEndsTheComputationWithItsFailure) {
    // A type of its own shows that the callback's exception arrives as thrown, neither wrapped nor
    // replaced.
    struct RenderFailed : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    std::vector<std::int64_t> asked;
    const auto count = [&](std::int64_t k) -> std::int64_t {
        asked.push_back(k);
        if (k == 5) throw RenderFailed("the template refused message 5");
        return 10 * k;
    };
    EXPECT_THROW(DeepSeekV41SessionOptions::makeLaterTurnBlocks({U, A, U, A, U}, count), RenderFailed);
    // Each block asks for its start before its end: 2 and 3 for the first, 4 and 5 for the second.
    EXPECT_EQ(asked, (std::vector<std::int64_t>{2, 3, 4, 5})) << "the first block was made, then the failure";
}

TEST(V41SessionOptions, CheckpointCodesByItsRawText) {
    using Checkpoint = DeepSeekV41SessionOptions::Checkpoint;
    EXPECT_EQ(nlohmann::json(Checkpoint::everyPass), "every-pass");
    EXPECT_EQ(nlohmann::json(Checkpoint::atRelease), "at-release");
    EXPECT_EQ(nlohmann::json("every-pass").get<Checkpoint>(), Checkpoint::everyPass);
    EXPECT_EQ(nlohmann::json("at-release").get<Checkpoint>(), Checkpoint::atRelease);
    // Matching is exact: the enumerator's spelling, a trailing space, a number and null are all
    // refused, and with the same exception type.
    for (const nlohmann::json& bad :
         {nlohmann::json("everyPass"), nlohmann::json("at-release "), nlohmann::json(1), nlohmann::json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW((void)bad.get<Checkpoint>(), nlohmann::json::other_error);
    }
}

TEST(V41SessionOptions, OptionsCompareFieldByField) {
    DeepSeekV41SessionOptions a;
    a.restoreFrom = "/sessions/a.v41session";
    a.laterTurns = DeepSeekV41LaterTurnShape::block;
    a.laterTurnBlocks = {{4, 9}};
    DeepSeekV41SessionOptions b = a;
    EXPECT_EQ(a, b);
    b.laterTurnBlocks = {{4, 10}};
    EXPECT_NE(a, b);
    // Starts again from an equal copy, so the next difference comes from `writeTo` alone.
    b = a;
    // The same path as `restoreFrom`, but in another field, still makes the options differ.
    b.writeTo = "/sessions/a.v41session";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane
