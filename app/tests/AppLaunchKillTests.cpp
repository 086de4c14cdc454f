// A process killed while it writes a prompt or streams a reply, and the launch after it: the
// helper is this test program itself, run again with the disabled helper test selected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testing/AppStateHarness.hpp"
#include "app/testing/KilledHelperProcess.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "run-control/controller/RunController.hpp"
#include "runs/mock/MockRunner.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// The helper is a separate process, so the parent's choices reach it through these environment
// variables.
constexpr const char* killFolderVariable = "CORVANE_APP_KILL_FOLDER";
constexpr const char* killStepVariable = "CORVANE_APP_KILL_STEP";

// The ids are fixed because the helper writes these chats and the parent, in another process, must
// look up the same ones.
const Uuid killEarlierChat = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid killCutChat = *Uuid::parse("22222222-2222-4222-8222-222222222222");

Message killHelperMessage(Message::Role role, std::string text, SystemTime at) {
    Message message;
    message.id = Uuid::random();
    message.role = role;
    message.text = std::move(text);
    message.createdAt = at;
    return message;
}

// The helper: two chats written, a prompt saved into the second as a send does, then a mock
// reply streamed through the run controller with a trace and a session file. It says when it
// reached the chosen write step of the prompt's save, or five token lines of the reply, and waits
// to be killed.
TEST(AppLaunchKillHelper, DISABLED_WritesAndStreamsUntilKilled) {
    const char* folder = std::getenv(killFolderVariable);
    // Without the folder variable, for instance when disabled tests are run by hand, the helper
    // skips instead of writing anywhere.
    if (!folder) GTEST_SKIP() << "runs only as the helper of a kill test";
    const std::string root = folder;
    const char* stepText = std::getenv(killStepVariable);
    // With no step given this is -1, and the helper goes on to the streaming part; with a step it
    // is meant to stop inside the prompt's save.
    const int killStep = stepText ? std::atoi(stepText) : -1;
    // The store reports write steps for the setup saves too. Without this flag the helper would
    // stop in the first of them, before the second chat was on disk.
    bool armed = false;
    // sayToParentAndAwaitKill does not return, so the save stays frozen at the chosen step until
    // the kill.
    auto access = std::make_shared<SystemFileAccess>([&](FileWriteStep step) {
        if (armed && static_cast<int>(step) == killStep) testing::sayToParentAndAwaitKill("step");
    });
    ConversationStore store(root + "/Conversations", access, true);
    const SystemTime start = std::chrono::system_clock::now() - std::chrono::hours(2);

    Conversation earlier;
    earlier.id = killEarlierChat;
    earlier.createdAt = start;
    earlier.append(killHelperMessage(Message::Role::user, "Hello", start));
    earlier.append(killHelperMessage(Message::Role::assistant, "Hi there", start + std::chrono::seconds(5)));
    store.save(earlier);

    Conversation cut;
    cut.id = killCutChat;
    cut.createdAt = start + std::chrono::minutes(1);
    cut.updatedAt = cut.createdAt;
    // The empty chat is saved first, so a prompt save killed early leaves an older document to
    // fall back to, not a missing chat.
    store.save(cut);

    // The send: the prompt is appended and the document written before the turn starts.
    armed = true;
    cut.append(killHelperMessage(Message::Role::user, "Tell me a long story", start + std::chrono::minutes(2)));
    store.save(cut);
    armed = false;
    // Reached with a step only if the save ran through without stopping there. The parent then
    // hears "saved" instead of "step", and its assertion fails.
    if (killStep >= 0) testing::sayToParentAndAwaitKill("saved");

    const std::string sessions = root + "/Sessions";
    std::filesystem::create_directories(sessions);
    std::ofstream(sessions + "/" + killCutChat.text() + ".v41session") << "session";

    ManualMainExecutor main;
    auto controller = RunController::create(main);
    MockRunner runner(RunnerCapabilities(ModelID{"kimi-k3"}, ArtifactLayout::k3FlagshipLayerStreams, {}, 1000, 400,
                                         std::nullopt, false, false, true, TokenEventGranularity::perPass),
                      std::vector<std::int64_t>(400, 5), 0.02);
    RunTraceRecorder::Options options;
    options.schedulesHeartbeat = false;
    auto trace =
        RunTraceRecorder::make(root + "/RunTraces", killCutChat, std::chrono::system_clock::now(), false, options);
    // A failed assertion ends the helper without a word; the parent then reads an empty string,
    // and its check of `said` fails.
    ASSERT_TRUE(trace);
    RunController::Start turn;
    turn.request.model = ModelID{"kimi-k3"};
    turn.request.artifact.root = "/models/kimi-k3";
    turn.request.prompt = Prompt::tokenIDs({7});
    turn.request.memoryBudgetBytes = 1000;
    // The turn may run to 400 tokens while the pump below waits for five, so the kill is aimed at
    // the middle of the reply.
    turn.request.maximumNewTokens = 400;
    turn.layerCount = 3;
    // One 'x' per token, so five tokens read "xxxxx". None of this is saved into the chat's
    // document, which still ends with the prompt.
    turn.decodeTokens = [](const std::vector<std::int64_t>& ids) { return std::string(ids.size(), 'x'); };
    turn.trace = trace;
    RunTraceRecorder::Start line;
    line.at = std::chrono::system_clock::now();
    line.model = "kimi-k3";
    line.conversation = killCutChat;
    line.declaredBudgetBytes = 1000;
    turn.startLine = line;
    controller->start(runner, std::move(turn));
    // Stopping also when the run is no longer live lets a run that failed early reach the next
    // assertion, which prints its log.
    ASSERT_TRUE(main.pumpUntil(
        [&] { return controller->snapshot().tokens.size() >= 5 || !controller->snapshot().state.isLive(); }));
    ASSERT_GE(controller->snapshot().tokens.size(), 5u) << ::testing::PrintToString(controller->snapshot().log);
    // SIGKILL gives the process no chance to flush, so the trace is waited for before the parent
    // is told to kill.
    trace->waitUntilWritten();
    testing::sayToParentAndAwaitKill("streaming");
}

// Starts the helper over `folder`, waits for its word, then kills it.
testing::KilledHelperRun killHelperRunAndKill(const std::string& folder, int step) {
    // A negative step is left out of the environment, which the helper reads back as -1.
    std::vector<std::string> variables{std::string(killFolderVariable) + "=" + folder};
    if (step >= 0) variables.push_back(std::string(killStepVariable) + "=" + std::to_string(step));
    // This must match the helper's suite and test name exactly; a filter that selects nothing
    // would run no test, and the parent would hear nothing.
    return testing::runHelperUntilItSpeaksThenKill("AppLaunchKillHelper.DISABLED_WritesAndStreamsUntilKilled",
                                                   variables);
}

std::string killFileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Checks that the launch added one assistant message after the prompt, marked as interrupted and
// dated at the launch. Its text and tokens are empty because the streamed part was not in the
// saved document. The size is asserted first, as the indexing below depends on it.
void killExpectInterruptedReply(const Conversation& chat, SystemTime launch) {
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[0].text, "Tell me a long story");
    const Message& reply = chat.messages[1];
    EXPECT_EQ(reply.role, Message::Role::assistant);
    EXPECT_EQ(reply.text, "");
    EXPECT_EQ(reply.namedError, std::optional<std::string>("interrupted — the previous app session ended before this "
                                                           "reply reached a terminal result"));
    EXPECT_EQ(reply.failure, MessageFailure::interrupted);
    EXPECT_TRUE(reply.tokenIDs.empty());
    EXPECT_EQ(reply.createdAt, launch);
    EXPECT_EQ(chat.updatedAt, launch);
}

TEST(AppLaunchKill, AReplyCutOffMidStreamIsClosedAtTheNextLaunch) {
    AppStateHarness harness;
    // The helper must be dead before make() is called, since that call plays the part of the next
    // launch over the same data folder.
    const testing::KilledHelperRun run = killHelperRunAndKill(harness.dataRoot.path(), -1);
    ASSERT_EQ(run.said, "streaming");
    const std::string earlierPath = harness.conversationsFolder() + "/" + killEarlierChat.text() + ".json";
    // Read before the launch, so the later comparison shows that a chat with a finished reply is
    // not rewritten.
    const std::string earlierBefore = killFileText(earlierPath);
    std::vector<std::string> traces;
    for (const auto& entry : std::filesystem::directory_iterator(harness.tracesFolder())) {
        traces.push_back(entry.path().string());
    }
    ASSERT_EQ(traces.size(), 1u);

    auto model = harness.make();
    ASSERT_EQ(model->conversations.get().size(), 2u);
    // The cut chat, now updated at the launch date, is listed ahead of the earlier one.
    EXPECT_EQ(model->conversations.get()[0].id, killCutChat);
    killExpectInterruptedReply(model->conversations.get()[0], harness.launchDate);
    EXPECT_EQ(killFileText(earlierPath), earlierBefore);
    // Closing the reply must not delete the session file or the trace of the interrupted run.
    EXPECT_TRUE(std::filesystem::exists(harness.sessionsFolder() + "/" + killCutChat.text() + ".v41session"));
    EXPECT_TRUE(std::filesystem::exists(traces.front()));
}

struct AppLaunchKillStepCase {
    const char* name;
    FileWriteStep step;
    // Whether the new document is in place at this step. The rename is the dividing line: a kill
    // at `flushed` leaves the old empty chat, a kill at `renamed` leaves the chat with its prompt.
    bool promptKept;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const AppLaunchKillStepCase& test, std::ostream* out) { *out << test.name; }

class AppLaunchKillDuringSave : public ::testing::TestWithParam<AppLaunchKillStepCase> {};

TEST_P(AppLaunchKillDuringSave, LeavesNoPromptOrThePromptWithOneReply) {
    AppStateHarness harness;
    const testing::KilledHelperRun run =
        killHelperRunAndKill(harness.dataRoot.path(), static_cast<int>(GetParam().step));
    // Proves that the kill struck inside the save; "saved" would mean the chosen step was not
    // reported.
    ASSERT_EQ(run.said, "step");
    auto model = harness.make();
    auto chat = model->conversation(killCutChat);
    ASSERT_TRUE(chat);
    if (GetParam().promptKept) {
        killExpectInterruptedReply(*chat, harness.launchDate);
    } else {
        // A chat without the prompt must not gain an interrupted reply either.
        EXPECT_TRUE(chat->messages.empty());
    }
    // Whatever the killed save left in the folder must not count as a conversation that failed to
    // load.
    EXPECT_TRUE(model->conversationLoadFailures.get().empty());
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    WriteSteps, AppLaunchKillDuringSave,
    ::testing::Values(AppLaunchKillStepCase{"TemporaryCreated", FileWriteStep::temporaryCreated, false},
                      AppLaunchKillStepCase{"Written", FileWriteStep::written, false},
                      AppLaunchKillStepCase{"Flushed", FileWriteStep::flushed, false},
                      AppLaunchKillStepCase{"Renamed", FileWriteStep::renamed, true},
                      AppLaunchKillStepCase{"FolderFlushed", FileWriteStep::folderFlushed, true}),
    [](const ::testing::TestParamInfo<AppLaunchKillStepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
