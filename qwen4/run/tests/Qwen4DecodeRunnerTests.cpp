#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "runs/contract/RunError.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

using qwen4runtesting::Tree;

std::string refusal(const Qwen4DecodeRunner& runner, const RunRequest& request) {
    try {
        runner.validate(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

class Qwen4DecodeRunnerTest : public ::testing::Test {
protected:
};

TEST_F(Qwen4DecodeRunnerTest, Capabilities) {
    const Tree tree;
    const Qwen4DecodeRunner runner(tree.settings(std::nullopt));
    const auto c = runner.capabilities();
    EXPECT_EQ(c.model, ModelID::qwen4_35bA3b);
    EXPECT_EQ(c.minimumBudgetBytes, 2'000u);  // transient execution + cache allowance
    EXPECT_EQ(c.maximumNewTokens, 1'048'575);
    EXPECT_EQ(c.defaultNewTokens, 4096);
    EXPECT_TRUE(c.supportedKnobs.empty());
    EXPECT_FALSE(c.acceptsTextPrompts);
    EXPECT_EQ(Qwen4DecodeRunner::defaultStopTokenIDs(), (std::vector<std::int64_t>{248046, 248044}));
}

TEST_F(Qwen4DecodeRunnerTest, RefusalsInOrderBeforeAnyThread) {
    const Tree tree;
    const Qwen4DecodeRunner runner(tree.settings(std::nullopt));
    EXPECT_EQ(refusal(runner, tree.request({1})), "accepted");

    auto tooMany = tree.request({1});
    tooMany.maximumNewTokens = 1'048'576;
    EXPECT_NE(refusal(runner, tooMany), "accepted");
    tooMany.maximumNewTokens = 1'048'575;
    EXPECT_EQ(refusal(runner, tooMany), "accepted");

    auto dotted = tree.request({1});
    dotted.artifact.root = tree.location / "." / "qwen4";
    EXPECT_EQ(refusal(runner, dotted), "accepted");

    auto released = tree.request({1});
    released.artifact.scope =
        std::make_shared<StorageScope>(tree.location.string(), std::make_shared<SystemSecurityScopedURLCoding>());
    released.artifact.scope->release();
    EXPECT_EQ(refusal(runner, released), RunError(RunError::ScopeRefused{released.artifact.root.string()}).what());

    auto noAuthority = tree.request({1});
    noAuthority.artifact.runtimeAuthority.reset();
    EXPECT_EQ(refusal(runner, noAuthority),
              "the artifact is not ready: Qwen4 requires complete verification and a rooted runtime authority");

    auto elsewhere = tree.request({1});
    elsewhere.artifact.root = tree.location / "other";
    EXPECT_EQ(refusal(runner, elsewhere),
              "the artifact is not ready: the rooted runtime authority does not name the requested Qwen4 artifact");
}

TEST_F(Qwen4DecodeRunnerTest, StartRunsTheTurnOnItsThreadAndCancelIsHarmlessTwice) {
    const Tree tree;
    Qwen4DecodeRunner runner(tree.settings(std::nullopt));
    auto session = runner.start(tree.request({3, 4, 5}));
    ASSERT_TRUE(session.payloadFlow);
    bool finished = false;
    std::optional<RunSummary> summary;
    while (auto event = session.events.next()) {
        if (const auto* done = event->as<RunEvent::Finished>()) {
            finished = true;
            summary = done->summary;
        }
    }
    EXPECT_TRUE(finished);
    // The flow's windows hold every byte the run reports reading, and the stream ends with the run.
    std::uint64_t deterministic = 0;
    std::uint64_t expert = 0;
    while (auto sample = session.payloadFlow->next()) {
        deterministic += sample->deterministicBytes;
        expert += sample->expertBytes;
    }
    ASSERT_TRUE(summary);
    const ByteAccounting& read = summary->finalTelemetry.bytes;
    EXPECT_GT(read.totalBytesRead, 0u);
    EXPECT_EQ(deterministic, read.deterministicBytesRead.value_or(0));
    EXPECT_EQ(expert, read.expertBytesRead.value_or(0));
    session.cancel();
    session.cancel();
}

// A turn that fails ends its flow stream with its event stream, while the runner that ran it (and
// keeps its finished threads until the next start) lives on. The flow is drained under a token
// cancelled after 20 s, so that a stream left open fails the test rather than hanging it.
TEST_F(Qwen4DecodeRunnerTest, AFailedTurnEndsItsFlowStreamWithItsEvents) {
    const Tree tree;
    Qwen4DecodeRunner runner(tree.settings(std::nullopt));
    // The runner admits its least budget, which no plan of the turn fits in.
    auto session = runner.start(tree.request({3, 4, 5}, runner.capabilities().minimumBudgetBytes));
    ASSERT_TRUE(session.payloadFlow);
    std::optional<RunError> error;
    try {
        while (session.events.next()) {}
    } catch (const RunError& thrown) {
        error = thrown;
    }
    ASSERT_TRUE(error) << "the turn did not fail";
    EXPECT_TRUE(std::holds_alternative<RunError::BudgetBelowMinimum>(error->errorCase())) << error->what();
    const CancellationToken deadline;
    auto drained = std::async(std::launch::async, [&] {
        while (session.payloadFlow->next(deadline)) {}
        return !deadline.isCancelled();
    });
    if (drained.wait_for(std::chrono::seconds(20)) != std::future_status::ready) deadline.cancel();
    const bool ended = drained.get();
    EXPECT_TRUE(ended) << "the flow stream stayed open after the turn failed";
}

}  // namespace
}  // namespace corvane
