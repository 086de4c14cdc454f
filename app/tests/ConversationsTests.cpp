/*
 * Checks how an AppModel edits, orders, saves and deletes conversations, both in the list it holds
 * and in the files on disk. The tests build a model through a harness, put sample chats straight
 * into its list, call one or more model methods, then read back the chats, the error or notice
 * values and the folders. The parameterized suites cover which edits cost a chat its session file
 * and where the window goes after a delete. File failures are injected through the store's file
 * access, which has to be in place before the model is made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/testing/AppStateHarness.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/testing/ConversationSamples.hpp"
#include "conversations/testing/FailingFileAccess.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;
using namespace conversation_samples;

// A harness whose state holds `chats` (in that order) and whose clock reads `later` from now on.
struct ConversationsFixture {
    AppStateHarness harness;
    // Declared after the harness, so this reference is released before the harness is destroyed.
    std::shared_ptr<AppModel> model;
    // Far beyond the small times given to the sample chats (0 to 100), so a chat stamped with it
    // sorts ahead of those left alone.
    SystemTime later = SystemTime(std::chrono::seconds(2'000'000'000));

    // The order of steps matters: the store and the storage error go into the harness's arguments
    // before make() builds the model from them, and the clock moves to `later` only once the chats
    // are in place.
    explicit ConversationsFixture(std::vector<Conversation> chats, bool persistent = true,
                                  std::shared_ptr<FileAccess> fileAccess = nullptr) {
        harness.persistentConversations = persistent;
        // Without a file access of its own the test leaves the store argument as the harness has
        // it.
        if (fileAccess)
            harness.arguments.conversationStore =
                std::make_shared<ConversationStore>(harness.conversationsFolder(), fileAccess, persistent);
        // NonPersistentStoreShowsTheLaunchNoticeOnEverySave expects exactly this text back as the
        // write error.
        if (!persistent) harness.arguments.conversationStorageError = "Conversation storage could not be opened";
        model = harness.make();
        // Goes straight into the list and not through a save, so no document is on disk until an
        // edit or saveConversation writes one. UnknownIdChangesNothing depends on that, and the
        // delete tests save first because of it.
        model->conversations.set(std::move(chats));
        harness.launchDate = later;
    }

    // Takes the file name from ConversationStore itself, so the tests follow the store if its
    // naming changes.
    std::string documentPath(const Uuid& id) const {
        return harness.conversationsFolder() + "/" + ConversationStore::documentName(id);
    }
    // Spelled out by hand, unlike the document name: the id's text and the suffix must match what
    // the model looks for when it drops a session.
    std::string sessionPath(const Uuid& id) const { return harness.sessionsFolder() + "/" + id.text() + ".v41session"; }
    // The content is arbitrary, because the tests only ask whether the file still exists.
    void writeSessionFile(const Uuid& id) const {
        std::filesystem::create_directories(harness.sessionsFolder());
        std::ofstream(sessionPath(id)) << "session";
    }
    // The ids in list order, front first, for comparing with an expected order.
    std::vector<Uuid> order() const {
        std::vector<Uuid> ids;
        for (const auto& c : model->conversations.get()) ids.push_back(c.id);
        return ids;
    }
};

// One finished turn, a prompt followed by its reply. Chat 1 gets the message ids 101 and 151,
// clear of the id 9 that other tests give to an extra prompt.
Conversation conversationsChatWithTurn(std::uint8_t id, std::int64_t at) {
    Conversation chat = sampleConversation(id, at);
    chat.messages = {samplePrompt(100 + id, "hello", at), sampleReply(150 + id, "hi", at)};
    return chat;
}

// One edit and its effect on a session file that was there before it. The name becomes the test's
// name suffix, so it must be unique and made of letters, digits or underscores.
struct ConversationsSessionCase {
    const char* name;
    std::function<void(AppModel&, const Uuid&)> edit;
    // True where the edit leaves the model and the existing messages as they were, false where it
    // changes either.
    bool keepsSession;
};

class ConversationsSession : public ::testing::TestWithParam<ConversationsSessionCase> {};

// The session file is put down before the edit, so its presence afterwards shows what the edit
// decided. The other checks hold for kept and dropped sessions alike.
TEST_P(ConversationsSession, EditDecidesWhetherTheSessionFileStays) {
    ConversationsFixture f({conversationsChatWithTurn(1, 0)});
    const Uuid id = sampleUuid(1);
    f.writeSessionFile(id);
    GetParam().edit(*f.model, id);
    EXPECT_EQ(std::filesystem::exists(f.sessionPath(id)), GetParam().keepsSession);
    // Every edit stamps and writes the chat.
    EXPECT_EQ(f.model->conversation(id)->updatedAt, f.later);
    // Stops here if nothing was written, since the lines below would otherwise parse an empty
    // text.
    ASSERT_TRUE(std::filesystem::exists(f.documentPath(id)));
    std::ifstream file(f.documentPath(id));
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    // Compares the parsed document with the chat in memory, which covers the stamp, the edit and
    // the round trip through JSON at once.
    EXPECT_EQ(conversationFromDocumentText(text), *f.model->conversation(id));
}

// Settings, title and a message added at the end keep the session. A change of model, a removed
// reply and a rewritten earlier message drop it.
INSTANTIATE_TEST_SUITE_P(
    All, ConversationsSession,
    ::testing::Values(
        ConversationsSessionCase{"budget", [](AppModel& m, const Uuid& id) { m.setMemoryBudget(9, id); }, true},
        ConversationsSessionCase{"rename", [](AppModel& m, const Uuid& id) { m.renameConversation(id, "Trip"); }, true},
        ConversationsSessionCase{"readAhead",
                                 [](AppModel& m, const Uuid& id) { m.setDeterministicReadAheadLayers(2, id); }, true},
        ConversationsSessionCase{"replyLimit", [](AppModel& m, const Uuid& id) { m.setMaximumNewTokens(5, id); }, true},
        ConversationsSessionCase{"thinking", [](AppModel& m, const Uuid& id) { m.setThinking(true, id); }, true},
        ConversationsSessionCase{"appendMessage",
                                 [](AppModel& m, const Uuid& id) {
                                     // Goes through the same updateConversation as
                                     // earlierTextEdited below, yet with the opposite result, so
                                     // the outcome has to come from what the edit changed and not
                                     // from which method was called.
                                     m.updateConversation(id,
                                                          [](Conversation& c) { c.append(samplePrompt(9, "more")); });
                                 },
                                 true},
        ConversationsSessionCase{"modelChange",
                                 [](AppModel& m, const Uuid& id) {
                                     m.updateConversationInvalidatingSession(id, ModelID::kimiK3, std::nullopt,
                                                                             RunnerCapabilities{});
                                 },
                                 false},
        ConversationsSessionCase{"removeLastReply", [](AppModel& m, const Uuid& id) { m.removeLastReply(id); }, false},
        ConversationsSessionCase{"earlierTextEdited",
                                 [](AppModel& m, const Uuid& id) {
                                     // The number of messages stays at two and only the first text
                                     // differs, so comparing counts would not notice this edit.
                                     m.updateConversation(id, [](Conversation& c) { c.messages[0].text = "changed"; });
                                 },
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each setter is read back from the chat's settings; switching thinking off is stored as the
// reasoning effort "off".
TEST(Conversations, SettingEditsChangeWhatTheySay) {
    ConversationsFixture f({sampleConversation(1)});
    const Uuid id = sampleUuid(1);
    f.model->setThinking(false, id);
    EXPECT_EQ(f.model->conversation(id)->settings.reasoningEffort, "off");
    f.model->setExpertReadAhead(3, id);
    f.model->setExpertPoolSlots(7, id);
    f.model->setDeterministicReadAheadLayers(4, id);
    EXPECT_EQ(f.model->conversation(id)->settings.expertReadAhead, 3);
    EXPECT_EQ(f.model->conversation(id)->settings.expertPoolSlots, 7);
    // The flag picks between two different states: false stores an explicit 0 in place of the 4,
    // true removes the value altogether.
    f.model->resetDeterministicReadAhead(false, id);
    EXPECT_EQ(f.model->conversation(id)->settings.deterministicReadAheadLayers, 0);
    f.model->resetDeterministicReadAhead(true, id);
    EXPECT_FALSE(f.model->conversation(id)->settings.deterministicReadAheadLayers);
}

// Sets two knobs, then changes to a model whose capabilities name only one of them, to see which
// survives.
TEST(Conversations, ModelChangeConformsKnobsAndLimit) {
    ConversationsFixture f({sampleConversation(1)});
    const Uuid id = sampleUuid(1);
    f.model->setExpertPoolSlots(7, id);
    f.model->setDeterministicReadAheadLayers(2, id);
    // Only "expertPoolSlots" is listed as a knob, and the 100 is the figure expected below as the
    // chat's reply limit.
    const RunnerCapabilities caps(ModelID::kimiK3, ArtifactLayout::unrecognized, {"expertPoolSlots"}, 0, 100,
                                  std::nullopt, false, false, false, TokenEventGranularity::perToken);
    f.model->updateConversationInvalidatingSession(id, ModelID::kimiK3, 123, caps);
    const auto settings = f.model->conversation(id)->settings;
    EXPECT_EQ(settings.model, ModelID::kimiK3);
    EXPECT_EQ(settings.memoryBudgetBytes, 123u);
    EXPECT_EQ(settings.maximumNewTokens, 100);
    // The 7 survives because the new capabilities name this knob; the 2 read-ahead layers set
    // beside it are cleared because they do not.
    EXPECT_EQ(settings.expertPoolSlots, 7);
    EXPECT_FALSE(settings.deterministicReadAheadLayers);
}

// A title of nothing but whitespace leaves the chat untitled, but the call still counts as an
// edit. Chat 1 starts behind chat 2 (10 against 50), is stamped with `later` and so ends up in
// front.
TEST(Conversations, BlankRenameStillStampsSavesAndMovesToTheFront) {
    ConversationsFixture f({sampleConversation(2, 50), sampleConversation(1, 10)});
    f.model->renameConversation(sampleUuid(1), " \n\t ");
    const auto chat = f.model->conversation(sampleUuid(1));
    EXPECT_EQ(chat->title, "New chat");
    EXPECT_FALSE(chat->titleIsCustom);
    EXPECT_EQ(chat->updatedAt, f.later);
    EXPECT_TRUE(std::filesystem::exists(f.documentPath(sampleUuid(1))));
    EXPECT_EQ(f.order(), (std::vector<Uuid>{sampleUuid(1), sampleUuid(2)}));
}

// Chats 1 and 2 share the time 20, and chat 3 moves from 10 to `later`. The list must become 3, 1,
// 2; an unstable sort could swap the tied pair.
TEST(Conversations, TiesKeepTheirOrderAfterAnEditOfAThird) {
    ConversationsFixture f({sampleConversation(1, 20), sampleConversation(2, 20), sampleConversation(3, 10)});
    f.model->setMaximumNewTokens(3, sampleUuid(3));
    EXPECT_EQ(f.order(), (std::vector<Uuid>{sampleUuid(3), sampleUuid(1), sampleUuid(2)}));
}

// Both an edit and a delete of an id that is not in the list are ignored. The missing document for
// chat 1 shows that no other chat was saved on the way.
TEST(Conversations, UnknownIdChangesNothing) {
    ConversationsFixture f({sampleConversation(1)});
    const auto before = f.model->conversations.get();
    f.model->setMemoryBudget(5, sampleUuid(9));
    f.model->deleteConversation(sampleUuid(9));
    EXPECT_EQ(f.model->conversations.get(), before);
    EXPECT_FALSE(std::filesystem::exists(f.documentPath(sampleUuid(1))));
}

// The chat ends with its prompt (a turn that stored no reply): the earlier answer is not the one
// to remove.
TEST(Conversations, RemovingTheLastReplyLeavesAPromptLastChatAlone) {
    Conversation chat = conversationsChatWithTurn(1, 0);
    // The messages are now prompt, reply, prompt, so a search backwards for any reply would
    // wrongly find the earlier one.
    chat.messages.push_back(samplePrompt(9, "again"));
    ConversationsFixture f({chat});
    f.writeSessionFile(sampleUuid(1));
    f.model->removeLastReply(sampleUuid(1));
    EXPECT_EQ(f.model->conversation(sampleUuid(1))->messages, chat.messages);
    // Nothing was removed, so the session still matches the chat and stays.
    EXPECT_TRUE(std::filesystem::exists(f.sessionPath(sampleUuid(1))));
}

TEST(Conversations, WriteErrorIsSetAndClearedByTheNextGoodWrite) {
    auto files = std::make_shared<FailingFileAccess>();
    ConversationsFixture f({sampleConversation(1)}, true, files);
    // From here each atomic write fails with EIO until clearFailures, while the model goes on
    // editing in memory.
    files->fail(FileOperation::writeAtomically, EIO);
    f.model->setMemoryBudget(5, sampleUuid(1));
    // Must hold before the second half means anything: an error that was never set would also pass
    // the final check.
    ASSERT_TRUE(f.model->conversationWriteError.get());
    EXPECT_EQ(f.model->conversation(sampleUuid(1))->settings.memoryBudgetBytes, 5u);  // kept in memory
    files->clearFailures();
    f.model->setMemoryBudget(6, sampleUuid(1));
    EXPECT_FALSE(f.model->conversationWriteError.get());
}

// A chat whose file nears the size a conversation file may hold is told so before it gets there;
// the notice leaves when the file is small again.
TEST(Conversations, AChatNearTheFileCapIsToldToStartANewChat) {
    // Built by hand because the fixture has no way to give the store a size cap.
    AppStateHarness harness;
    const Conversation small = sampleConversation(1);
    const std::uint64_t smallBytes = conversationDocumentText(small).size();
    Conversation large = conversationsChatWithTurn(1, 0);
    large.messages[1].text = std::string(20 * smallBytes, 'x');
    // The cap is derived from real document sizes. With a small document of s bytes, the reply
    // alone is 20s, so the large document fills more than 20/21 of the cap, about 95 percent, and
    // the remaining s leaves room for what the rename changes.
    const std::uint64_t cap = conversationDocumentText(large).size() + smallBytes;
    harness.arguments.conversationStore =
        std::make_shared<ConversationStore>(harness.conversationsFolder(), systemFileAccess(), true, cap);
    const std::shared_ptr<AppModel> model = harness.make();
    model->conversations.set({large});

    // Chats set directly into the list are not written, so an edit is needed to make the model
    // save and measure the file.
    model->renameConversation(sampleUuid(1), "long one");
    ASSERT_TRUE(model->conversationSizeNotices.get().contains(sampleUuid(1)));
    const std::string notice = model->conversationSizeNotices.get().at(sampleUuid(1));
    EXPECT_NE(notice.find("Start a new chat to keep going."), std::string::npos) << notice;
    // The notice must state the cap as CVFormat::bytes words it.
    EXPECT_NE(notice.find(CVFormat::bytes(cap)), std::string::npos) << notice;

    // Takes away the reply that holds nearly all the bytes; the save that follows finds a small
    // document and withdraws the notice.
    model->removeLastReply(sampleUuid(1));
    EXPECT_FALSE(model->conversationSizeNotices.get().contains(sampleUuid(1)));
}

// The edit itself goes through, but nothing reaches the disk and the text given at launch appears
// as the write error.
TEST(Conversations, NonPersistentStoreShowsTheLaunchNoticeOnEverySave) {
    ConversationsFixture f({sampleConversation(1)}, false);
    f.model->setMemoryBudget(5, sampleUuid(1));
    EXPECT_EQ(f.model->conversationWriteError.get(), "Conversation storage could not be opened");
    EXPECT_FALSE(std::filesystem::exists(f.documentPath(sampleUuid(1))));
}

// A delete while one chat is open in the window. The numbers are sample ids, and `chats` lists
// them newest first.
struct ConversationsDeleteCase {
    const char* name;
    std::vector<std::uint8_t> chats;
    std::uint8_t shown;
    std::uint8_t deleted;
    std::optional<std::uint8_t> expectedShown;  // none: the chat list
};

class ConversationsDelete : public ::testing::TestWithParam<ConversationsDeleteCase> {};

TEST_P(ConversationsDelete, MovesTheWindow) {
    const auto& c = GetParam();
    std::vector<Conversation> chats;
    // Gives the chats the times 100, 99, 98 and so on, so that list position and age agree.
    for (std::size_t i = 0; i < c.chats.size(); ++i)
        chats.push_back(sampleConversation(c.chats[i], 100 - static_cast<std::int64_t>(i)));
    ConversationsFixture f(chats);
    f.model->destination.set(AppModel::Destination::conversation(sampleUuid(c.shown)));
    f.model->deleteConversation(sampleUuid(c.deleted));
    if (c.expectedShown)
        EXPECT_EQ(f.model->destination.get(), AppModel::Destination::conversation(sampleUuid(*c.expectedShown)));
    else
        EXPECT_EQ(f.model->destination.get(), AppModel::Destination::chats());
}

// In the first row chat 2 is open and deleted from 1, 2, 3: the window goes to 1, the newest left,
// and not to the neighbour 3. Deleting a chat that is not open leaves the window where it is.
INSTANTIATE_TEST_SUITE_P(All, ConversationsDelete,
                         ::testing::Values(ConversationsDeleteCase{"selectedGoesToNewestRemaining", {1, 2, 3}, 2, 2, 1},
                                           ConversationsDeleteCase{"lastOneShowsTheList", {1}, 1, 1, std::nullopt},
                                           ConversationsDeleteCase{"otherChatKeepsTheWindow", {1, 2}, 2, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives one chat a file or value in each place checked below, deletes it and expects all of them
// gone, with no error reported.
TEST(Conversations, DeleteRemovesEverythingThatHangsOnTheChat) {
    ConversationsFixture f({sampleConversation(1), sampleConversation(2)});
    const Uuid id = sampleUuid(1);
    // Writes the document, which would otherwise not exist and make the check for its removal pass
    // for nothing.
    f.model->saveConversation(*f.model->conversation(id));
    f.writeSessionFile(id);
    std::filesystem::create_directories(f.harness.tracesFolder());
    const std::string trace = f.harness.tracesFolder() + "/" + id.text() + "-20270101T000000Z.ndjson";
    // Differs from the first trace only in the chat id, so the delete must pick traces by id and
    // leave this one.
    const std::string otherTrace = f.harness.tracesFolder() + "/" + sampleUuid(2).text() + "-20270101T000000Z.ndjson";
    std::ofstream(trace) << "{}\n";
    std::ofstream(otherTrace) << "{}\n";
    f.model->drafts.set({{id, "draft"}});
    f.model->runPreparationErrors.set({{id, "e"}});
    f.model->runPreparationBudgetTargets.set({{id, 1}});
    f.model->preparedWorkingSetReserves.set({{id, 1}});
    f.model->runSnapshotConversationID.set(id);

    f.model->deleteConversation(id);
    EXPECT_FALSE(f.model->conversation(id));
    EXPECT_FALSE(std::filesystem::exists(f.documentPath(id)));
    EXPECT_FALSE(std::filesystem::exists(f.sessionPath(id)));
    EXPECT_FALSE(std::filesystem::exists(trace));
    EXPECT_TRUE(std::filesystem::exists(otherTrace));
    EXPECT_TRUE(f.model->drafts.get().empty());
    EXPECT_TRUE(f.model->runPreparationErrors.get().empty());
    EXPECT_TRUE(f.model->runPreparationBudgetTargets.get().empty());
    EXPECT_TRUE(f.model->preparedWorkingSetReserves.get().empty());
    EXPECT_FALSE(f.model->runSnapshotConversationID.get());
    EXPECT_FALSE(f.model->conversationWriteError.get());
}

TEST(Conversations, DeleteFailureIsShownAfterTheChatLeftTheList) {
    auto files = std::make_shared<FailingFileAccess>();
    ConversationsFixture f({sampleConversation(1)}, true, files);
    // Puts a document on disk, so that the delete has a file whose removal can fail.
    f.model->saveConversation(*f.model->conversation(sampleUuid(1)));
    files->fail(FileOperation::remove, EACCES, ".json");
    f.model->deleteConversation(sampleUuid(1));
    // The chat leaves the list even though its file could not be removed; the write error is what
    // tells the user.
    EXPECT_FALSE(f.model->conversation(sampleUuid(1)));
    EXPECT_TRUE(f.model->conversationWriteError.get());
}

// A chat is passed over once it has messages, a draft or a run in progress. Chat 1 has a message,
// so 2 is picked; a draft on 2 moves the choice to 3; running 3 leaves none.
TEST(Conversations, ReusableChatIsTheFirstUntouchedOne) {
    Conversation used = sampleConversation(1, 30);
    used.messages = {samplePrompt(5, "x")};
    ConversationsFixture f({used, sampleConversation(2, 20), sampleConversation(3, 10)});
    EXPECT_EQ(f.model->reusableNewChatID(), sampleUuid(2));
    f.model->drafts.set({{sampleUuid(2), "typing"}});
    EXPECT_EQ(f.model->reusableNewChatID(), sampleUuid(3));
    f.model->runningConversationID.set(sampleUuid(3));
    EXPECT_FALSE(f.model->reusableNewChatID());
}

}  // namespace
}  // namespace corvane
