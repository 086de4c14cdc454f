// The run controller over the mock runner: a whole turn, a stop and a failing run, with the main
// executor pumped by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/concurrency/ManualMainExecutor.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/snapshot/RunFaultTexts.hpp"
#include "runs/mock/MockRunner.hpp"

namespace corvane {
namespace {

RunnerCapabilities controllerMockCapabilities() {
    return RunnerCapabilities(ModelID{"kimi-k3"}, ArtifactLayout::k3FlagshipLayerStreams, {}, 1000, 10, std::nullopt,
                              false, false, true, TokenEventGranularity::perPass);
}

RunController::Start controllerMockStart(std::int64_t tokens) {
    RunController::Start start;
    start.request.model = ModelID{"kimi-k3"};
    start.request.artifact.root = "/models/kimi-k3";
    start.request.prompt = Prompt::tokenIDs({7});
    start.request.memoryBudgetBytes = 1000;
    start.request.maximumNewTokens = tokens;
    start.layerCount = 3;
    return start;
}

struct MockTurn {
    ManualMainExecutor main;
    std::shared_ptr<RunController> controller = RunController::create(main);
    int ended = 0;
    MockTurn() {
        controller->setOnTurnEnded([this](const RunSnapshot&) { ++ended; });
    }
    bool pumpUntilEnded() {
        return main.pumpUntil([&] { return !controller->snapshot().state.isLive(); });
    }
};

TEST(RunControllerMockRunner, AWholeTurnDecodesEachPrefixOnce) {
    MockTurn turn;
    MockRunner runner(controllerMockCapabilities(), {5, 6, 7, 8}, 0.0);
    std::vector<std::vector<std::int64_t>> calls;
    RunController::Start start = controllerMockStart(3);
    start.decodeTokens = [&](const std::vector<std::int64_t>& ids) {
        calls.push_back(ids);
        return std::to_string(ids.size());
    };
    turn.controller->start(runner, std::move(start));
    ASSERT_TRUE(turn.pumpUntilEnded());
    const RunSnapshot& snapshot = turn.controller->snapshot();
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>());
    // Three token events, then the summary's ids (the summary carries its own text).
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 3),
              (std::vector<std::vector<std::int64_t>>{{5}, {5, 6}, {5, 6, 7}}));
    EXPECT_EQ(snapshot.tokens.size(), 3u);
    EXPECT_TRUE(snapshot.acceptance.has_value());
    EXPECT_EQ(snapshot.log.front(), "accepted, budget <1 MB");
    EXPECT_EQ(completedLayerCount(snapshot.ladder), 3);
    ASSERT_TRUE(snapshot.summary.has_value());
    EXPECT_EQ(snapshot.summary->tokenIDs, (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_EQ(turn.ended, 1);
}

TEST(RunControllerMockRunner, StopEndsTheRunCancelled) {
    MockTurn turn;
    MockRunner runner(controllerMockCapabilities(), {5, 6, 7, 8, 9, 10}, 0.05);
    turn.controller->start(runner, controllerMockStart(6));
    ASSERT_TRUE(turn.main.pumpUntil([&] { return !turn.controller->snapshot().tokens.empty(); }));
    turn.controller->stop();
    EXPECT_TRUE(turn.controller->isStopping());
    ASSERT_TRUE(turn.pumpUntilEnded());
    EXPECT_TRUE(turn.controller->snapshot().state.is<RunSnapshot::State::Cancelled>());
    EXPECT_LT(turn.controller->snapshot().tokens.size(), 6u);
    EXPECT_FALSE(turn.controller->isStopping());
    EXPECT_EQ(turn.ended, 1);
}

TEST(RunControllerMockRunner, ItsFailureHaltsTheRun) {
    MockTurn turn;
    const RunError failure(RunError::ArtifactNotReady{"the mock's scripted failure"});
    MockRunner runner(controllerMockCapabilities(), {5, 6}, 0.0, failure);
    turn.controller->start(runner, controllerMockStart(2));
    ASSERT_TRUE(turn.pumpUntilEnded());
    const RunSnapshot& snapshot = turn.controller->snapshot();
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Halted>());
    EXPECT_EQ(snapshot.fault->kind, (RunFault::Kind{RunFault::Kind::RunnerRefused{failure}}));
    EXPECT_EQ(snapshot.log.back(), failure.description());
    EXPECT_EQ(faultDescription(*snapshot.fault), "The runner refused this run: " + failure.description());
    EXPECT_EQ(turn.ended, 1);
}

TEST(RunControllerMockRunner, AnInvalidRequestIsRefusedWithTheRunnersError) {
    MockTurn turn;
    MockRunner runner(controllerMockCapabilities(), {5}, 0.0);
    RunController::Start start = controllerMockStart(1);
    start.request.memoryBudgetBytes = 10;
    turn.controller->start(runner, std::move(start));
    const auto* refused = turn.controller->snapshot().state.as<RunSnapshot::State::Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(std::holds_alternative<RunError::BudgetBelowMinimum>(refused->error.errorCase()));
    EXPECT_EQ(turn.controller->snapshot().log, (std::vector<std::string>{refused->error.description()}));
    EXPECT_EQ(turn.ended, 0);
}

}  // namespace
}  // namespace corvane
