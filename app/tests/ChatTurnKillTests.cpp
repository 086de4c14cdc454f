// A process killed while a real send writes its prompt or while its reply streams, and the launch
// after it: the helper is this test program itself, run again with the disabled helper selected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/testing/ChatTurnHarness.hpp"

extern char** environ;

namespace corvane {
namespace {

constexpr const char* chatKillFolderVariable = "CORVANE_CHAT_KILL_FOLDER";
constexpr const char* chatKillStepVariable = "CORVANE_CHAT_KILL_STEP";
constexpr const char* chatKillSignalVariable = "CORVANE_CHAT_KILL_SIGNAL_FD";
constexpr const char* chatKillPrompt = "Tell me a long story";

[[noreturn]] void chatKillSignalAndWait(const char* word) {
    const int fd = std::atoi(std::getenv(chatKillSignalVariable));
    const std::string line = std::string(word) + "\n";
    (void)!::write(fd, line.data(), line.size());
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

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
        if (armed && static_cast<int>(step) == killStep) chatKillSignalAndWait("step");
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
    chatKillSignalAndWait("streaming");
}

struct ChatKillRun {
    std::string said;
};

ChatKillRun chatKillRunAndKill(const std::string& folder, int step) {
    int channel[2];
    if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(channel[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> variables{std::string(chatKillFolderVariable) + "=" + folder,
                                       std::string(chatKillSignalVariable) + "=" + std::to_string(channel[1])};
    if (step >= 0) variables.push_back(std::string(chatKillStepVariable) + "=" + std::to_string(step));
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ChatTurnKillHelper.DISABLED_SendsAndStreamsUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> arguments{program.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    if (failed != 0) {
        ::close(channel[0]);
        throw std::runtime_error("the helper could not be started");
    }
    ChatKillRun run;
    char byte = 0;
    while (::read(channel[0], &byte, 1) == 1 && byte != '\n') run.said.push_back(byte);
    ::close(channel[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return run;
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
    const ChatKillRun run = chatKillRunAndKill(harness.dataRoot.path(), GetParam().step);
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
