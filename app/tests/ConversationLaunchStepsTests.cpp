/*
 * Checks what addConversationLaunchSteps installs, once through a live launch and once by calling
 * the steps directly. The first test passes them to makeLive inside the environment, while the
 * second keeps them local and runs startFirstChat and onTurnEnded against a harness model.
 */
#include <gtest/gtest.h>

#include "app/orchestration/ConversationLaunchSteps.hpp"
#include "app/testing/AppLaunchHarness.hpp"
#include "app/testing/ChatTurnHarness.hpp"

namespace corvane {
namespace {

TEST(ConversationLaunchSteps, ALiveLaunchWithoutARunnableModelOpensTheChatList) {
    testing::AppLaunchHarness harness;
    AppLaunchEnvironment environment = harness.environment();
    addConversationLaunchSteps(environment.orchestration);
    // The steps have to be added before this move, which gives the environment away.
    harness.model = AppModel::makeLive(std::move(environment));
    EXPECT_TRUE(harness.model->conversations.get().empty());
    EXPECT_EQ(harness.model->destination.get(), AppModel::Destination::chats());
}

TEST(ConversationLaunchSteps, TheStepsMakeTheFirstChatAndRecordEveryTurnsEnd) {
    AppLaunchOrchestration steps;
    addConversationLaunchSteps(steps);
    testing::ChatTurnHarness h;
    ASSERT_TRUE(steps.startFirstChat && steps.onTurnEnded);
    steps.startFirstChat(*h.model);
    ASSERT_EQ(h.model->conversations.get().size(), 1u);
    // Repeating the step must not add a second chat, so the count stays at one.
    steps.startFirstChat(*h.model);
    EXPECT_EQ(h.model->conversations.get().size(), 1u);

    const Uuid id = h.model->conversations.get().front().id;
    h.model->sendPrompt("hi", id);
    ASSERT_TRUE(h.model->isTurnRunning(id));
    RunSnapshot ended;
    // A cancelled end must clear the running id and mark the last message as stopped.
    ended.state = RunSnapshot::State::cancelled();
    steps.onTurnEnded(*h.model, ended);
    EXPECT_FALSE(h.model->runningConversationID.get());
    EXPECT_EQ(h.model->conversation(id)->messages.back().failure, MessageFailure::stopped);
}

}  // namespace
}  // namespace corvane
