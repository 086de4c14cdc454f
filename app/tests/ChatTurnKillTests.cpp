// A process killed while a real send writes its prompt or while its reply streams, and the launch
// after it: the helper is this test program itself, run again with the disabled helper selected.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/testing/ChatTurnHarness.hpp"
#include "app/testing/KilledHelperProcess.hpp"

namespace corvane {
namespace {

constexpr const char* chatKillFolderVariable = "CORVANE_CHAT_KILL_FOLDER";
constexpr const char* chatKillStepVariable = "CORVANE_CHAT_KILL_STEP";
constexpr const char* chatKillPrompt = "Tell me a long story";

// The helper: a chat of the scripted K3 runtime in the given folder, a prompt sent in it, five
// tokens of the reply streamed; it says when it reached the chosen write step of the prompt's save,
// or the streaming reply, and waits to be killed.
TEST(ChatTurnKillHelper, DISABLED_SendsAndStreamsUntilKilled) {
    const char* folder = std::getenv(chatKillFolderVariable);
    if (!folder) GTEST_SKIP() << "runs only as the helper of a kill test";
    const char* stepText = std::getenv(chatKillStepVariable);
    const int killStep = stepText ? std::atoi(stepText) : -1;
    bool armed = false;
    auto access = std::make_shared<SystemFileAccess>([&](FileWriteStep step) {
        if (armed && static_cast<int>(step) == killStep) testing::sayToParentAndAwaitKill("step");
    });
    testing::ChatTurnHarness h(
        true, {}, std::make_shared<ConversationStore>(std::string(folder) + "/Conversations", access, true));
    const Uuid id = h.addChat("Story");
    armed = true;
    h.model->sendPrompt(chatKillPrompt, id);
    armed = false;
    ASSERT_TRUE(h.model->isTurnRunning(id));
    for (std::int64_t i = 0; i < 5; ++i) {
        TokenEvent token;
        token.index = i;
        token.tokenID = 'x';
        token.text = "x";
        h.yield(RunEvent{RunEvent::Token{token}});
    }
    ASSERT_TRUE(h.harness.main.pumpUntil([&] { return h.model->run().snapshot().tokens.size() >= 5; }));
    testing::sayToParentAndAwaitKill("streaming");
}

testing::KilledHelperRun chatKillRunAndKill(const std::string& folder, int step) {
    std::vector<std::string> variables{std::string(chatKillFolderVariable) + "=" + folder};
    if (step >= 0) variables.push_back(std::string(chatKillStepVariable) + "=" + std::to_string(step));
    return testing::runHelperUntilItSpeaksThenKill("ChatTurnKillHelper.DISABLED_SendsAndStreamsUntilKilled", variables);
}

struct ChatKillCase {
    const char* name;
    int step;  // -1: while the reply streams
    const char* said;
    bool promptKept;
};

void PrintTo(const ChatKillCase& test, std::ostream* out) { *out << test.name; }

class ChatTurnKill : public ::testing::TestWithParam<ChatKillCase> {};

TEST_P(ChatTurnKill, TheNextLaunchClosesTheTurnOrFindsNoPrompt) {
    testing::AppStateHarness harness;
    const testing::KilledHelperRun run = chatKillRunAndKill(harness.dataRoot.path(), GetParam().step);
    ASSERT_EQ(run.said, GetParam().said);
    auto model = harness.make();
    ASSERT_EQ(model->conversations.get().size(), 1u);
    const Conversation& chat = model->conversations.get().front();
    EXPECT_TRUE(model->conversationLoadFailures.get().empty());
    if (!GetParam().promptKept) {
        EXPECT_TRUE(chat.messages.empty());
        return;
    }
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[0].text, chatKillPrompt);
    EXPECT_EQ(chat.messages[1].role, Message::Role::assistant);
    EXPECT_EQ(chat.messages[1].failure, MessageFailure::interrupted);
}

INSTANTIATE_TEST_SUITE_P(
    All, ChatTurnKill,
    ::testing::Values(ChatKillCase{"whileTheReplyStreams", -1, "streaming", true},
                      ChatKillCase{"promptWrittenNotRenamed", static_cast<int>(FileWriteStep::flushed), "step", false},
                      ChatKillCase{"promptRenamed", static_cast<int>(FileWriteStep::renamed), "step", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
