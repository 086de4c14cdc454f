// A Qwen4 weight file swapped, truncated, deleted or made unreadable while a turn streams it, or
// between two turns of one conversation: the turn ends at the first read of it after the fault, in
// the runtime authority's words naming the file, its reply a prefix of the unfaulted reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qwen4/chat/Qwen4ChatHistory.hpp"
#include "qwen4/run/Qwen4RunEngine.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "qwen4/runner/Qwen4ProductArtifact.hpp"
#include "verification/testing/HeldFileFaults.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using qwen4runtesting::Tree;
using testing_support::HeldFileFault;

const std::vector<std::int64_t> faultPrompt{3, 4, 5, 6, 7};
constexpr std::int64_t faultNewTokens = 4;

struct FaultedTurn {
    std::vector<std::int64_t> tokens;  // as the turn emitted them
    bool finished = false;
    std::string error;
};

// The weight payload files of the tree (what the floor rung streams every pass).
std::vector<std::string> weightFiles(const Tree& tree) {
    std::vector<std::string> files;
    for (const std::string& path : tree.authority->verifiedRepositoryPaths()) {
        if (path.size() > 4 && path.ends_with(".bin")) files.push_back(path);
    }
    return files;
}

void applyToAll(const HeldFileFault& fault, const Tree& tree) {
    for (const std::string& file : weightFiles(tree)) fault.apply(fs::path(tree.authority->rootURL()) / file);
}

Qwen4ChatContext conversation(const std::string& through) {
    Qwen4ChatContext c;
    c.conversationID = "conversation-faults";
    c.historyKeyBeforeUser = through;
    c.historyKeyThroughUser = through;
    c.continuationTokenIDs = {9};
    return c;
}

// Between the floor's and the next rung's least need: every dense item and expert tile streams.
std::uint64_t floorBudget(const Tree& tree) {
    const Qwen4RunSettings settings = tree.settings(std::nullopt);
    const auto container = Qwen4ProductArtifact::admitContainer(
        tree.authority, settings.source, settings.publication.repoID, settings.publication.revision, settings.rankFile);
    const auto ladder = Qwen4DialLadder::of(*container, settings.policy, std::nullopt);
    const std::uint64_t floorNeed = ladder.plan(Qwen4MemoryRung::floor, 16, 0).requiredBudgetBytes();
    const std::uint64_t denseNeed = ladder.plan(Qwen4MemoryRung::layerDense, 16, 0).requiredBudgetBytes();
    return floorNeed + (denseNeed - floorNeed) / 2;
}

// One turn; `afterPass` runs on the decode thread once pass `pass`'s logits are out (before its token).
FaultedTurn turn(const Tree& tree, std::uint64_t budget, std::optional<Qwen4ChatContext> chat, std::int64_t pass = -1,
                 std::function<void()> afterPass = {}) {
    auto [events, continuation] = AsyncStream<RunEvent>::make();
    Qwen4RunSettings settings = tree.settings(std::move(chat));
    if (afterPass) {
        settings.logitsObserver = [pass, afterPass](std::int64_t index, const std::vector<float>&) {
            if (index == pass) afterPass();
        };
    }
    RunRequest request = tree.request(faultPrompt, budget);
    request.maximumNewTokens = faultNewTokens;
    Qwen4RunEngine engine(std::move(request), RunHandleID::random(), std::move(settings),
                          qwen4runtesting::cancellationOver(std::make_shared<RunCancellationLatch>()), continuation,
                          std::chrono::system_clock::now(), qwen4runtesting::steadyFootprintProbes());
    engine.execute();
    FaultedTurn outcome;
    try {
        while (auto event = events.next()) {
            if (const auto* t = event->as<RunEvent::Token>()) outcome.tokens.push_back(t->token.tokenID);
            if (event->as<RunEvent::Finished>()) outcome.finished = true;
        }
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

class Qwen4HeldFileFaults : public ::testing::TestWithParam<HeldFileFault> {
protected:
    static std::vector<std::int64_t> reference() {
        const Tree tree;
        const FaultedTurn clean = turn(tree, floorBudget(tree), std::nullopt);
        EXPECT_TRUE(clean.finished) << clean.error;
        EXPECT_EQ(clean.tokens.size(), static_cast<std::size_t>(faultNewTokens));
        return clean.tokens;
    }
};

TEST_P(Qwen4HeldFileFaults, MidTurnEndsTheTurnAtTheNextPassFirstRead) {
    const std::vector<std::int64_t> expected = reference();
    const Tree tree;
    // After the first decode pass: its token is out, the next pass's first read meets the fault.
    const FaultedTurn faulted = turn(tree, floorBudget(tree), std::nullopt, 1, [&] { applyToAll(GetParam(), tree); });
    EXPECT_FALSE(faulted.finished);
    EXPECT_TRUE(testing_support::refusesOneOf(faulted.error, weightFiles(tree))) << faulted.error;
    ASSERT_EQ(faulted.tokens.size(), 2u);
    EXPECT_TRUE(std::equal(faulted.tokens.begin(), faulted.tokens.end(), expected.begin()));
}

TEST_P(Qwen4HeldFileFaults, BetweenTurnsRefusesTheNextTurnAtItsFirstRead) {
    const Tree tree;
    const std::string root = Qwen4ChatHistory::rootKey("off");
    const std::uint64_t budget = floorBudget(tree);
    const FaultedTurn first = turn(tree, budget, conversation(root));
    ASSERT_TRUE(first.finished) << first.error;
    applyToAll(GetParam(), tree);
    // The held conversation continues on the held model, whose files are opened again for the turn.
    const FaultedTurn second = turn(tree, budget, conversation(root));
    EXPECT_FALSE(second.finished);
    // Refused as the file is opened for the turn: "changed ..." or "cannot open ..." naming it.
    EXPECT_TRUE(testing_support::namesOneOf(second.error, weightFiles(tree))) << second.error;
    EXPECT_TRUE(second.tokens.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, Qwen4HeldFileFaults, ::testing::ValuesIn(testing_support::heldFileFaults()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
