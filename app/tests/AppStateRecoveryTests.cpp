/*
 * Checks what a launch does with chats left on disk by an earlier session. A test writes
 * conversations, and in some cases session and trace files, into the harness's folders, then calls
 * make(), during which recovery runs, and compares the model's lists and the files with what was
 * there before. Recovery appends a failed reply to a chat that ends with a prompt, moves outdated
 * memory budgets, and sweeps sessions and traces that belong to no chat. Everything recovery
 * should meet, including policies, stores and dates, has to be in place before make().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/testing/AppStateHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// The random id keeps messages distinct even when their text and time are the same.
Message recoveryMessage(Message::Role role, const std::string& text, SystemTime at) {
    Message message;
    message.id = Uuid::random();
    message.role = role;
    message.text = text;
    message.createdAt = at;
    return message;
}

// Both dates take the same value, so a later change of the update time is easy to see. The default
// budget of 9'000'000'000 matches none of the figures in recoveryPolicies, so it stays as it is.
Conversation recoveryConversation(SystemTime updated, std::vector<Message> messages, ModelID model = ModelID::kimiK3,
                                  std::uint64_t budget = 9'000'000'000) {
    Conversation conversation;
    conversation.id = Uuid::random();
    conversation.createdAt = updated;
    conversation.updatedAt = updated;
    conversation.settings.model = std::move(model);
    conversation.settings.memoryBudgetBytes = budget;
    conversation.messages = std::move(messages);
    return conversation;
}

// Binary mode keeps the bytes as they are, so comparing two results compares the files exactly. A
// file that cannot be opened gives empty text, not an error.
std::string recoveryFileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// An ofstream does not create folders and would fail without a word, so the parents are made
// first. The temporary stream closes at the end of its statement, so the content is written before
// the function returns.
void recoveryWriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The rows below lean on the v41 figures: 3'410'000'000 is the current minimum, and a stored
// budget equal to the other minimum, 1'900'000'000, or to the retired default, 3'400'000'000, is
// moved up to it.
NewChatDefaultsPolicies recoveryPolicies() {
    NewChatDefaultsPolicies policies;
    policies.k3CurrentMinimum = 8'000'000'000;
    policies.k3OtherMinimum = 5'800'000'000;
    policies.v41CurrentMinimum = 3'410'000'000;
    policies.v41OtherMinimum = 1'900'000'000;
    policies.v41RetiredDefaults = {3'400'000'000};
    return policies;
}

// Saves the conversations into the harness's folder as earlier launches would have.
void recoverySave(AppStateHarness& harness, const std::vector<Conversation>& conversations) {
    ConversationStore store(harness.conversationsFolder(), systemFileAccess(), true);
    for (const Conversation& conversation : conversations) store.save(conversation);
}

// A fixed instant, so the stored dates are the same on every run.
const SystemTime recoveryEarlier = SystemTime(std::chrono::seconds(1'800'000'000));

struct AppStateRecoveryCase {
    const char* name;
    // The stored messages in order; the last role decides whether a reply is due.
    std::vector<Message::Role> roles;
    ModelID model;
    std::uint64_t budget;
    // Expected: a reply appended, and the budget afterwards.
    bool closed;
    std::uint64_t budgetAfter;
};

class AppStateRecovery : public ::testing::TestWithParam<AppStateRecoveryCase> {};

TEST_P(AppStateRecovery, ClosesCutOffTurnsAndMovesRetiredBudgets) {
    const AppStateRecoveryCase& test = GetParam();
    AppStateHarness harness;
    // The function itself is handed over, not its result, and it must be there before make(),
    // because budgets are moved while the model is built.
    harness.context.defaultsPolicies = recoveryPolicies;
    std::vector<Message> messages;
    for (auto role : test.roles) messages.push_back(recoveryMessage(role, "text", recoveryEarlier));
    const Conversation stored = recoveryConversation(recoveryEarlier, messages, test.model, test.budget);
    recoverySave(harness, {stored});
    const std::string path = harness.conversationsFolder() + "/" + stored.id.text() + ".json";
    // The reference for rows that expect the file to stay untouched.
    const std::string before = recoveryFileText(path);

    auto model = harness.make();
    // This has to stop the test, because front() on an empty list is undefined behaviour.
    ASSERT_EQ(model->conversations.get().size(), 1u);
    const Conversation& loaded = model->conversations.get().front();
    EXPECT_EQ(loaded.settings.memoryBudgetBytes, test.budgetAfter);
    EXPECT_EQ(loaded.messages.size(), stored.messages.size() + (test.closed ? 1 : 0));
    if (test.closed) {
        // The reply stands for an answer that never finished: no text, tokens or telemetry, but a
        // failure and a readable reason. It carries the launch date, as does the chat, since the
        // time of the actual break is not in the stored messages.
        const Message& reply = loaded.messages.back();
        EXPECT_EQ(reply.role, Message::Role::assistant);
        EXPECT_EQ(reply.text, "");
        EXPECT_EQ(reply.namedError, std::optional<std::string>("interrupted — the previous app session ended before "
                                                               "this reply reached a terminal result"));
        EXPECT_EQ(reply.failure, MessageFailure::interrupted);
        EXPECT_TRUE(reply.tokenIDs.empty());
        EXPECT_FALSE(reply.telemetry);
        EXPECT_EQ(reply.createdAt, harness.launchDate);
        EXPECT_EQ(loaded.updatedAt, harness.launchDate);
    } else {
        // Moving a budget alone does not count as activity, so the update time stays as stored.
        EXPECT_EQ(loaded.updatedAt, stored.updatedAt);
    }
    // Either change must reach the disk. V41RetiredDefaultMoved closes nothing, but 3'400'000'000
    // became 3'410'000'000, so its file is expected to hold the new state.
    const bool changed = test.closed || test.budgetAfter != test.budget;
    if (changed) {
        EXPECT_EQ(conversationFromDocumentText(recoveryFileText(path)), loaded);
    } else {
        // An exact comparison, which would also catch a rewrite of the same chat in a different
        // layout.
        EXPECT_EQ(recoveryFileText(path), before);
    }
}

using Role = Message::Role;

// TwoPromptsGetOneReply turns four messages into five: two prompts in a row still get a single
// reply. Among the budgets, 3'400'000'000 and 1'900'000'000 move to 3'410'000'000, while
// 5'000'000'000 matches neither figure and stays. The last row stores 3'400'000'000 for another
// model, which shows that the retired list applies per model.
INSTANTIATE_TEST_SUITE_P(
    Conversations, AppStateRecovery,
    ::testing::Values(
        AppStateRecoveryCase{"EmptyChatLeftAlone", {}, ModelID{"kimi-k3"}, 9'000'000'000, false, 9'000'000'000},
        AppStateRecoveryCase{"ReplyLastGetsNothing",
                             {Role::user, Role::assistant},
                             ModelID{"kimi-k3"},
                             9'000'000'000,
                             false,
                             9'000'000'000},
        AppStateRecoveryCase{
            "PromptLastIsClosed", {Role::user}, ModelID{"kimi-k3"}, 9'000'000'000, true, 9'000'000'000},
        AppStateRecoveryCase{"TwoPromptsGetOneReply",
                             {Role::user, Role::assistant, Role::user, Role::user},
                             ModelID{"kimi-k3"},
                             9'000'000'000,
                             true,
                             9'000'000'000},
        AppStateRecoveryCase{
            "V41RetiredDefaultMoved", {}, ModelID{"deepseek-v41-flash"}, 3'400'000'000, false, 3'410'000'000},
        AppStateRecoveryCase{"V41OtherClassMinimumMoved",
                             {Role::user},
                             ModelID{"deepseek-v41-flash"},
                             1'900'000'000,
                             true,
                             3'410'000'000},
        AppStateRecoveryCase{
            "V41OtherBudgetKept", {}, ModelID{"deepseek-v41-flash"}, 5'000'000'000, false, 5'000'000'000},
        AppStateRecoveryCase{
            "OtherModelKeepsAMatchingNumber", {}, ModelID{"kimi-k3"}, 3'400'000'000, false, 3'400'000'000}),
    [](const ::testing::TestParamInfo<AppStateRecoveryCase>& info) { return std::string(info.param.name); });

void PrintTo(const AppStateRecoveryCase& test, std::ostream* out) { *out << test.name; }

TEST(AppStateRecoveryOrder, ClosedChatsComeFirstInLoadedOrder) {
    AppStateHarness harness;
    // Has the latest stored date but no messages, so there is nothing to close and its date stays.
    const Conversation newest = recoveryConversation(recoveryEarlier + std::chrono::hours(2), {});
    const Conversation cutA = recoveryConversation(recoveryEarlier + std::chrono::hours(1),
                                                   {recoveryMessage(Role::user, "a", recoveryEarlier)});
    const Conversation cutB =
        recoveryConversation(recoveryEarlier, {recoveryMessage(Role::user, "b", recoveryEarlier)});
    recoverySave(harness, {newest, cutA, cutB});
    auto model = harness.make();
    std::vector<Uuid> order;
    for (const Conversation& conversation : model->conversations.get()) order.push_back(conversation.id);
    // Both closed chats now carry the launch date and move ahead, with cutA still before cutB. The
    // untouched chat falls to the end although it was stored as the latest of the three.
    EXPECT_EQ(order, (std::vector<Uuid>{cutA.id, cutB.id, newest.id}));
}

TEST(AppStateRecoveryRelaunch, ASecondLaunchChangesNothing) {
    AppStateHarness harness;
    const Conversation cut = recoveryConversation(recoveryEarlier, {recoveryMessage(Role::user, "a", recoveryEarlier)});
    recoverySave(harness, {cut});
    const std::string path = harness.conversationsFolder() + "/" + cut.id.text() + ".json";
    harness.make();
    const std::string afterFirst = recoveryFileText(path);
    // Lets go of the first model before the next one is built, as the end of an app session would.
    harness.model.reset();
    // A later date makes a repeated recovery visible: a second reply or a new update time would
    // change the bytes of the file.
    harness.launchDate += std::chrono::hours(1);
    harness.arguments.launchDate = harness.launchDate;
    // The same defaults, storage and downloads are passed again, so the second model meets what
    // the first one left behind.
    harness.arguments.userDefaults = harness.userDefaults;
    harness.arguments.storage = harness.storage;
    harness.arguments.downloadServices.manager = harness.downloads;
    harness.arguments.catalogService = std::make_shared<ModelCatalog>(nullptr, ModelCatalogSnapshot{}, nullptr);
    harness.arguments.persistsDefaults = true;
    auto second = harness.make();
    EXPECT_EQ(recoveryFileText(path), afterFirst);
    // The prompt and the one reply from the first launch. The chat now ends with an assistant
    // message, so no further reply is due.
    EXPECT_EQ(second->conversations.get().front().messages.size(), 2u);
}

TEST(AppStateRecoverySweep, KeepsSessionsAndTracesOfLoadedAndUnreadableChatsOnly) {
    AppStateHarness harness;
    const Conversation kept = recoveryConversation(recoveryEarlier, {});
    recoverySave(harness, {kept});
    const Uuid unreadable = Uuid::random();
    // The content cannot be parsed, but the file name still holds an id, and that is enough to
    // protect the chat's session and traces.
    recoveryWriteFile(harness.conversationsFolder() + "/" + unreadable.text() + ".json", "{broken");
    const Uuid orphan = Uuid::random();
    const auto session = [&](const std::string& stem) { return harness.sessionsFolder() + "/" + stem + ".v41session"; };
    const auto trace = [&](const std::string& stem) { return harness.tracesFolder() + "/" + stem + ".ndjson"; };
    // Each of the four stems gets a session and a trace, so every check below starts from a file
    // that existed. Trace names carry a time after the stem, so the sweep has to recognise the id
    // inside a longer name.
    for (const std::string& stem : {kept.id.text(), unreadable.text(), orphan.text(), std::string("not-a-uuid")}) {
        recoveryWriteFile(session(stem), "session");
        recoveryWriteFile(trace(stem + "-20270101T000000Z"), "");
    }

    auto model = harness.make();
    ASSERT_EQ(model->conversationLoadFailures.get().size(), 1u);
    EXPECT_EQ(model->conversationLoadFailures.get().front().filename, unreadable.text() + ".json");
    EXPECT_TRUE(std::filesystem::exists(session(kept.id.text())));
    EXPECT_TRUE(std::filesystem::exists(session(unreadable.text())));
    // The orphan has a well-formed id but no conversation file, and the last stem is no id at all;
    // both count as belonging to no chat.
    EXPECT_FALSE(std::filesystem::exists(session(orphan.text())));
    EXPECT_FALSE(std::filesystem::exists(session("not-a-uuid")));
    EXPECT_TRUE(std::filesystem::exists(trace(kept.id.text() + "-20270101T000000Z")));
    EXPECT_TRUE(std::filesystem::exists(trace(unreadable.text() + "-20270101T000000Z")));
    EXPECT_FALSE(std::filesystem::exists(trace(orphan.text() + "-20270101T000000Z")));
    EXPECT_FALSE(std::filesystem::exists(trace("not-a-uuid-20270101T000000Z")));
}

TEST(AppStateRecoverySweep, AnUnlistableFolderSweepsNothingAndSaysWhy) {
    AppStateHarness harness;
    // A file where the conversation folder should be.
    recoveryWriteFile(harness.conversationsFolder(), "not a folder");
    // No chat is known under this id. In the test above such files are removed, so their survival
    // here shows that the sweep did not run.
    const Uuid chat = Uuid::random();
    const std::string session = harness.sessionsFolder() + "/" + chat.text() + ".v41session";
    const std::string trace = harness.tracesFolder() + "/" + chat.text() + "-20270101T000000Z.ndjson";
    recoveryWriteFile(session, "session");
    recoveryWriteFile(trace, "");

    auto model = harness.make();
    EXPECT_TRUE(model->conversations.get().empty());
    ASSERT_EQ(model->conversationLoadFailures.get().size(), 1u);
    // The failure names the folder itself, since no single chat file is to blame.
    EXPECT_EQ(model->conversationLoadFailures.get().front().filename, "Conversations");
    EXPECT_NE(model->conversationLoadFailures.get().front().reason.find("listing failed"), std::string::npos);
    // Without a listing nobody can tell which chats exist, so a sweep could delete the sessions of
    // chats that are still there.
    EXPECT_TRUE(std::filesystem::exists(session));
    EXPECT_TRUE(std::filesystem::exists(trace));
}

// A throw-away store reads nothing, so recovery finds no chat and touches no file or trace.
TEST(AppStateRecoveryStore, AThrowAwayStoreTouchesNothing) {
    AppStateHarness harness;
    const Conversation cut = recoveryConversation(recoveryEarlier, {recoveryMessage(Role::user, "a", recoveryEarlier)});
    recoverySave(harness, {cut});
    const std::string path = harness.conversationsFolder() + "/" + cut.id.text() + ".json";
    const std::string before = recoveryFileText(path);
    // A persistent launch sweeps a trace with such a stem, as the sweep test shows, so its
    // survival below is meaningful.
    const std::string trace = harness.tracesFolder() + "/not-a-uuid.ndjson";
    recoveryWriteFile(trace, "");
    // Switched off after the chat was saved, so there is a real file on disk for this launch to
    // leave alone.
    harness.persistentConversations = false;

    auto model = harness.make();
    EXPECT_TRUE(model->conversations.get().empty());
    EXPECT_EQ(recoveryFileText(path), before);
    EXPECT_TRUE(std::filesystem::exists(trace));
}

// A file access whose atomic writes fail; every other call goes to the system.
class RecoveryFailingWrites final : public FileAccess {
public:
    // Reads and listings go through the real access, so recovery does find the chat that was saved
    // earlier.
    std::shared_ptr<FileAccess> system = systemFileAccess();
    std::vector<std::string> list(const std::string& folder, FinalLink link) override {
        return system->list(folder, link);
    }
    std::string read(const std::string& path, const FileReadCap& cap) override { return system->read(path, cap); }
    // Throws before touching the path, so the earlier file stays whole. The exception's text
    // reappears in the error that the test expects.
    void writeAtomically(const std::string&, std::string_view, mode_t) override {
        throw std::runtime_error("disk full");
    }
    void rename(const std::string& from, const std::string& to) override { system->rename(from, to); }
    void remove(const std::string& path) override { system->remove(path); }
    bool makeDirectories(const std::string& path, mode_t mode) override { return system->makeDirectories(path, mode); }
};

TEST(AppStateRecoveryStore, AWriteFailureKeepsTheStoredChatAndSaysWhy) {
    AppStateHarness harness;
    const Conversation cut = recoveryConversation(recoveryEarlier, {recoveryMessage(Role::user, "a", recoveryEarlier)});
    recoverySave(harness, {cut});
    // The chat was saved through a working store first; this one replaces it for the launch, so
    // the first write to fail is recovery's own.
    harness.arguments.conversationStore = std::make_shared<ConversationStore>(
        harness.conversationsFolder(), std::make_shared<RecoveryFailingWrites>(), true);
    auto model = harness.make();
    ASSERT_EQ(model->conversations.get().size(), 1u);
    // No reply may stay in memory when it could not be saved. Model and disk then agree, and the
    // chat still ends with its prompt for a later launch to close.
    EXPECT_EQ(model->conversations.get().front(), cut);
    EXPECT_EQ(model->conversationWriteError.get(),
              std::optional<std::string>("The recovered conversation could not be saved: disk full"));
}

}  // namespace
}  // namespace corvane
