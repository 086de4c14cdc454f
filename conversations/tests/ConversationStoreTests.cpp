/*
 * Runs ConversationStore on real temporary folders and checks both what it returns and what is
 * left on disk. Tests plant files directly or through save, call loadAll, and compare the
 * conversations, the per-file failures and the listing failure. Errors that are hard to cause for
 * real are injected through the FailingFileAccess shared with the store. A second store on the
 * same folder stands for a relaunch, since it knows nothing that the first one learned from its
 * loads and saves.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "conversations/testing/ConversationSamples.hpp"
#include "conversations/testing/FailingFileAccess.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

// Goes round the store, so tests can plant content that the store would not write itself. The
// stream creates no folders, so the parent must exist already.
void storeWriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string storeReadFile(const std::string& path) { return readWholeFile(path, testFileCap); }

// The order of directory_iterator is unspecified, so names are sorted to make comparisons with a
// fixed list stable.
std::vector<std::string> storeEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The order of the members matters: folder is built from root, and store from folder and files. On
// destruction the store goes first and the temporary folder last. The Conversations folder itself
// does not exist until put or save creates it.
struct StoreRig {
    TemporaryFolder root;
    std::string folder = root.path() + "/Conversations";
    // Shared with the store, so a test can switch a failure on after the store has been built and
    // used.
    std::shared_ptr<FailingFileAccess> files = std::make_shared<FailingFileAccess>();
    ConversationStore store{folder, files, true};

    void put(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(folder);
        storeWriteFile(folder + "/" + name, bytes);
    }
    // The file name is independent of the conversation's id, which lets tests plant misnamed and
    // duplicate documents.
    void putConversation(const std::string& name, const Conversation& c) { put(name, conversationDocumentText(c)); }
};

TEST(ConversationStore, ReviewPreviewTouchesNothing) {
    ConversationStore preview = ConversationStore::makeReviewPreview();
    EXPECT_FALSE(preview.isPersistent());
    const std::filesystem::path folder = preview.directory();
    EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(folder.filename().string().starts_with("CorvaneVisualReview-"));
    // The prefix "CorvaneVisualReview-" is 20 characters long, so the rest of the name must be a
    // complete UUID.
    EXPECT_TRUE(Uuid::parse(folder.filename().string().substr(20)));
    preview.ensureDirectory();
    // A store that is not persistent reports the skipped save by returning false instead of
    // throwing. The calls around it are also harmless, and the last check shows that even
    // ensureDirectory created nothing.
    EXPECT_FALSE(preview.save(sampleConversation(1)));
    preview.deleteDocument(sampleUuid(1));
    const auto loaded = preview.loadAll();
    EXPECT_TRUE(loaded.conversations.empty() && loaded.failures.empty() && !loaded.listingFailure);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ConversationStore, FirstLaunchWithoutFolderIsEmpty) {
    StoreRig rig;
    // The rig has created only the root, so this load meets a missing folder, which counts as
    // having no chats and not as an error.
    const auto loaded = rig.store.loadAll();
    EXPECT_TRUE(loaded.conversations.empty());
    EXPECT_TRUE(loaded.failures.empty());
    EXPECT_FALSE(loaded.listingFailure);
}

TEST(ConversationStore, LoadsDocumentsAndReportsTheUnreadable) {
    StoreRig rig;
    rig.putConversation(ConversationStore::documentName(sampleUuid(1)), sampleConversation(1));
    rig.put("broken.json", "{\"id\": ");
    // This file and the next two are neither loaded nor reported: a document needs the extension
    // .json in lower case and a name before it.
    rig.put("notes.txt", "not a chat");
    rig.put("SHOUTING.JSON", "{}");
    rig.put(".json", "{}");
    const auto loaded = rig.store.loadAll();
    ASSERT_EQ(loaded.conversations.size(), 1u);
    EXPECT_EQ(loaded.conversations[0], sampleConversation(1));
    ASSERT_EQ(loaded.failures.size(), 1u);
    EXPECT_EQ(loaded.failures[0].filename, "broken.json");
    EXPECT_NE(loaded.failures[0].reason.find("broken.json"), std::string::npos);
    // The dollar sign is the root of the JSON path, used here because the text breaks off before
    // any complete value exists.
    EXPECT_NE(loaded.failures[0].reason.find("$: not valid JSON"), std::string::npos);
    EXPECT_FALSE(loaded.listingFailure);
    // The unreadable file stays as it was.
    EXPECT_EQ(storeReadFile(rig.folder + "/broken.json"), "{\"id\": ");
}

TEST(ConversationStore, ReasonNamesTheJSONPathOrTheErrno) {
    StoreRig rig;
    std::string text = conversationDocumentText(sampleConversation(2));
    // The 29 is the length of the text searched for, quotes included. If the encoder stopped
    // writing it exactly so, find would return npos and replace would throw, so the test cannot
    // pass by leaving the document unchanged.
    text.replace(text.find("\"telemetryDensity\": \"cockpit\""), 29, "\"telemetryDensity\": \"dense\"");
    rig.put("a.json", text);
    rig.putConversation("b.json", sampleConversation(3));
    // The path argument limits the failure to b.json, so a.json is still read and fails for its
    // content instead.
    rig.files->fail(FileOperation::read, EIO, "/b.json");
    const auto loaded = rig.store.loadAll();
    ASSERT_EQ(loaded.failures.size(), 2u);
    EXPECT_EQ(loaded.failures[0].reason,
              "a.json is not a readable conversation: $.settings.telemetryDensity: expected \"strip\" or \"cockpit\"");
    EXPECT_EQ(loaded.failures[1].filename, "b.json");
    EXPECT_NE(loaded.failures[1].reason.find("b.json could not be read"), std::string::npos);
    EXPECT_NE(loaded.failures[1].reason.find(systemErrorText(EIO)), std::string::npos);
}

TEST(ConversationStore, NewestFirstAndEqualTimesInNameOrder) {
    StoreRig rig;
    // Planted out of order on purpose. The chat with time 20 comes first, and the two with time 10
    // follow as a.json, then c.json.
    rig.putConversation("c.json", sampleConversation(3, 10));
    rig.putConversation("a.json", sampleConversation(1, 10));
    rig.putConversation("b.json", sampleConversation(2, 20));
    const auto loaded = rig.store.loadAll();
    ASSERT_EQ(loaded.conversations.size(), 3u);
    EXPECT_EQ(loaded.conversations[0].id, sampleUuid(2));
    EXPECT_EQ(loaded.conversations[1].id, sampleUuid(1));
    EXPECT_EQ(loaded.conversations[2].id, sampleUuid(3));
}

TEST(ConversationStore, MisnamedDocumentLoadsAndItsNextSaveGoesToItsIdWithoutADuplicateLater) {
    StoreRig rig;
    rig.putConversation("old-name.json", sampleConversation(5));
    auto loaded = rig.store.loadAll();
    ASSERT_EQ(loaded.conversations.size(), 1u);
    Conversation chat = loaded.conversations[0];
    chat.rename("kept", sampleTime(30));
    ASSERT_TRUE(rig.store.save(chat));
    // The save goes to the name made from the id and leaves old-name.json where it was, so the
    // folder now holds two files with the same id.
    EXPECT_EQ(storeReadFile(rig.store.documentPath(chat.id)), conversationDocumentText(chat));

    // Both files now hold the chat: the one named by its id wins, the other is reported.
    ConversationStore relaunched(rig.folder, rig.files, true);
    loaded = relaunched.loadAll();
    ASSERT_EQ(loaded.conversations.size(), 1u);
    EXPECT_EQ(loaded.conversations[0], chat);
    ASSERT_EQ(loaded.failures.size(), 1u);
    EXPECT_EQ(loaded.failures[0].filename, "old-name.json");
    // The reason names both files, the one left out and the one that was kept in its place.
    EXPECT_NE(loaded.failures[0].reason.find("old-name.json"), std::string::npos);
    EXPECT_NE(loaded.failures[0].reason.find(ConversationStore::documentName(chat.id)), std::string::npos);
}

TEST(ConversationStore, DuplicatesWithoutTheIdNameKeepTheFirstByName) {
    StoreRig rig;
    // Neither file is named by the shared id. The different times, 1 and 2, tell which of the two
    // was kept.
    rig.putConversation("b.json", sampleConversation(6, 1));
    rig.putConversation("a.json", sampleConversation(6, 2));
    const auto loaded = rig.store.loadAll();
    ASSERT_EQ(loaded.conversations.size(), 1u);
    EXPECT_EQ(loaded.conversations[0].updatedAt, sampleTime(2));
    ASSERT_EQ(loaded.failures.size(), 1u);
    EXPECT_EQ(loaded.failures[0].filename, "b.json");
    EXPECT_NE(loaded.failures[0].reason.find("a.json"), std::string::npos);
}

TEST(ConversationStore, SaveWritesPrivateDocumentInPrivateFolder) {
    StoreRig rig;
    const Conversation chat = sampleConversation(7);
    ASSERT_TRUE(rig.store.save(chat));
    struct stat facts {};
    ASSERT_EQ(::stat(rig.folder.c_str(), &facts), 0);
    // The mask drops the file type bits from st_mode. What remains must give access to the owner
    // alone: 0700 for the folder and 0600 for the document.
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(rig.store.documentPath(chat.id).c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_EQ(storeEntries(rig.folder), std::vector<std::string>{"00000000-0000-4000-8000-000000000007.json"});
    EXPECT_EQ(rig.store.loadAll().conversations, std::vector<Conversation>{chat});
}

TEST(ConversationStore, SaveIntoARemovedFolderRecreatesIt) {
    StoreRig rig;
    ASSERT_TRUE(rig.store.save(sampleConversation(1)));
    // The folder disappears behind the store's back, so a save cannot rely on having created it
    // earlier. Only the chat being saved comes back, not the one lost with the folder.
    std::filesystem::remove_all(rig.folder);
    ASSERT_TRUE(rig.store.save(sampleConversation(2)));
    EXPECT_EQ(storeEntries(rig.folder), std::vector<std::string>{"00000000-0000-4000-8000-000000000002.json"});
}

TEST(ConversationStore, DamagedDocumentIsSetAsideBeforeItIsReplaced) {
    StoreRig rig;
    const std::string name = ConversationStore::documentName(sampleUuid(8));
    // The damaged file has the very name that chat 8 is saved under, so a plain save would
    // overwrite it and lose its bytes.
    rig.put(name, "{ damaged");
    ASSERT_EQ(rig.store.loadAll().failures.size(), 1u);
    const Conversation chat = sampleConversation(8);
    ASSERT_TRUE(rig.store.save(chat));
    const auto entries = storeEntries(rig.folder);
    ASSERT_EQ(entries.size(), 2u);
    // The name set aside starts with the original name, so the shorter original sorts first.
    EXPECT_EQ(entries[0], name);
    EXPECT_TRUE(entries[1].starts_with(name + ".damaged-")) << entries[1];
    // The time in the suffix differs between runs, so only its length is compared; the stamp
    // written here is an example of the format.
    EXPECT_EQ(entries[1].size(), name.size() + std::string(".damaged-20250301T120000Z").size());
    EXPECT_EQ(storeReadFile(rig.folder + "/" + entries[1]), "{ damaged");
    EXPECT_EQ(storeReadFile(rig.folder + "/" + name), conversationDocumentText(chat));
    // Only once: the next save replaces the good document.
    ASSERT_TRUE(rig.store.save(chat));
    EXPECT_EQ(storeEntries(rig.folder).size(), 2u);
}

TEST(ConversationStore, FailedSetAsideKeepsTheDamagedDocument) {
    StoreRig rig;
    const std::string name = ConversationStore::documentName(sampleUuid(8));
    rig.put(name, "{ damaged");
    (void)rig.store.loadAll();
    // Setting the damaged file aside is a rename. If that fails, the save must throw before it
    // writes, or the only copy of the old bytes would be gone.
    rig.files->fail(FileOperation::rename, EXDEV);
    EXPECT_THROW(rig.store.save(sampleConversation(8)), FileError);
    EXPECT_EQ(storeReadFile(rig.folder + "/" + name), "{ damaged");
}

TEST(ConversationStore, NonFiniteNumberIsRefusedAndTheOldDocumentStays) {
    StoreRig rig;
    Conversation chat = sampleConversation(9);
    chat.append(samplePrompt(1, "q", 1));
    // This first save gives the later, refused one an earlier document to preserve.
    ASSERT_TRUE(rig.store.save(chat));
    const std::string before = storeReadFile(rig.store.documentPath(chat.id));
    Message reply = sampleReply(2, "a", 2);
    reply.telemetry = MessageTelemetry{};
    // JSON has no way to write infinity, so encoding fails. That has to happen before the file is
    // touched, as the comparison at the end shows.
    reply.telemetry->wallSeconds = std::numeric_limits<double>::infinity();
    chat.append(reply);
    try {
        rig.store.save(chat);
        ADD_FAILURE() << "saved";
    } catch (const JSONEncodingError& error) {
        // The pointer leads to the exact field: the prompt is message 0 and the reply is message
        // 1.
        EXPECT_EQ(error.pointer(), "/messages/1/telemetry/wallSeconds");
    }
    EXPECT_EQ(storeReadFile(rig.store.documentPath(chat.id)), before);
}

TEST(ConversationStore, WriteFailuresLeaveThePreviousDocument) {
    const std::map<const char*, FileOperation> failing{{"folder creation", FileOperation::makeDirectories},
                                                       {"the atomic write", FileOperation::writeAtomically}};
    for (const auto& [name, operation] : failing) {
        SCOPED_TRACE(name);
        // A new rig for each operation keeps the injected failure of one round out of the next.
        StoreRig rig;
        Conversation chat = sampleConversation(1);
        ASSERT_TRUE(rig.store.save(chat));
        const std::string before = storeReadFile(rig.store.documentPath(chat.id));
        // Switched on only after the first save has succeeded, so there is a previous document
        // that could be damaged.
        rig.files->fail(operation, ENOSPC);
        chat.rename("new", sampleTime(5));
        try {
            rig.store.save(chat);
            ADD_FAILURE() << "saved";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), ENOSPC);
        }
        EXPECT_EQ(storeReadFile(rig.store.documentPath(chat.id)), before);
    }
}

TEST(ConversationStore, UnlistableFolderIsReportedButMissingFolderIsNot) {
    StoreRig rig;
    rig.putConversation("a.json", sampleConversation(1));
    rig.files->fail(FileOperation::list, EACCES);
    auto loaded = rig.store.loadAll();
    EXPECT_TRUE(loaded.conversations.empty());
    ASSERT_TRUE(loaded.listingFailure);
    EXPECT_TRUE(loaded.listingFailure->starts_with("listing failed"));
    EXPECT_NE(loaded.listingFailure->find(systemErrorText(EACCES)), std::string::npos);

    // Removes the EACCES failure first, so that the second load meets ENOENT alone.
    rig.files->clearFailures();
    rig.files->fail(FileOperation::list, ENOENT);
    loaded = rig.store.loadAll();
    // The file is still there, but a listing that fails with ENOENT is taken as a folder that does
    // not exist yet.
    EXPECT_FALSE(loaded.listingFailure);
}

// A Conversations folder that is a link to nothing is not a first launch: it is reported, so that
// the launch says so and sweeps nothing as orphaned.
TEST(ConversationStore, ADanglingFolderLinkIsReportedAtLoad) {
    StoreRig rig;
    // Listing through such a link also ends in ENOENT, the error that otherwise passes as a first
    // launch, so the store has to look at the link itself to tell the two apart.
    std::filesystem::create_symlink(rig.root.path() + "/gone", rig.folder);
    const auto loaded = rig.store.loadAll();
    EXPECT_TRUE(loaded.conversations.empty());
    ASSERT_TRUE(loaded.listingFailure);
    EXPECT_EQ(*loaded.listingFailure, "the folder is a symbolic link to " + rig.root.path() +
                                          "/gone, which does not exist, so no chat can be read or saved there");
}

TEST(ConversationStore, DeleteRemovesTheDocumentAndToleratesItsAbsence) {
    StoreRig rig;
    rig.store.deleteDocument(sampleUuid(1));  // no folder at all
    ASSERT_TRUE(rig.store.save(sampleConversation(1)));
    ASSERT_TRUE(rig.store.save(sampleConversation(2)));
    rig.store.deleteDocument(sampleUuid(1));
    // The document is already gone, and deleting it again must not throw.
    rig.store.deleteDocument(sampleUuid(1));
    EXPECT_EQ(storeEntries(rig.folder), std::vector<std::string>{"00000000-0000-4000-8000-000000000002.json"});
    // Absence is tolerated, but a removal that is refused must reach the caller, because the chat
    // would still be there at the next launch.
    rig.files->fail(FileOperation::remove, EPERM);
    EXPECT_THROW(rig.store.deleteDocument(sampleUuid(2)), FileError);
}

// A chat loaded from a file of another name (a restored backup, say) is gone at the next launch
// once deleted, whether or not it was saved under its id in between.
TEST(ConversationStore, DeleteRemovesTheFileTheChatWasLoadedFrom) {
    // Without a save in between, only the oddly named file exists. With one, the chat is in two
    // files and both must go, or the next launch would load the one left behind.
    for (const bool savedBetween : {false, true}) {
        StoreRig rig;
        const Conversation chat = sampleConversation(8);
        rig.putConversation("Trip notes (restored from backup).json", chat);
        rig.putConversation("other.json", sampleConversation(9));
        // The load is where the store learns which file the chat came from; the id alone does not
        // lead to that name.
        ASSERT_EQ(rig.store.loadAll().conversations.size(), 2u);
        if (savedBetween) {
            ASSERT_TRUE(rig.store.save(chat));
        }
        rig.store.deleteDocument(chat.id);

        ConversationStore relaunched(rig.folder, rig.files, true);
        const auto loaded = relaunched.loadAll();
        ASSERT_EQ(loaded.conversations.size(), 1u) << "saved between: " << savedBetween;
        EXPECT_EQ(loaded.conversations[0].id, sampleUuid(9));
        EXPECT_TRUE(loaded.failures.empty());
        EXPECT_EQ(storeEntries(rig.folder), std::vector<std::string>{"other.json"});
    }
}

// A reply with `passes` per-pass figures.
Message storeReplyWithPhases(std::uint8_t id, std::size_t passes) {
    Message reply = sampleReply(id, "reply");
    MessageTelemetry telemetry;
    // Creates the list even when passes is zero, so the reply then has an empty list and not a
    // missing one.
    telemetry.phases.emplace();
    for (std::size_t pass = 0; pass < passes; ++pass) {
        telemetry.phases->push_back(RunPhaseSummary(RunPassKind::decode, static_cast<std::int64_t>(pass), 1, 0.25, {}));
    }
    reply.telemetry = telemetry;
    return reply;
}

// A store whose cap is `cap` bytes agrees with itself: what it writes, it reads back.
TEST(ConversationStore, SaveNeverWritesADocumentLoadRefuses) {
    Conversation chat = sampleConversation(10);
    for (std::uint8_t i = 0; i < 6; ++i) {
        // Added straight to the list, so append does not derive a title or move updatedAt. The ids
        // run from 20 to 25 for prompts and from 40 to 45 for replies, so they do not clash.
        chat.messages.push_back(samplePrompt(static_cast<std::uint8_t>(20 + i), "prompt"));
        chat.messages.push_back(storeReplyWithPhases(static_cast<std::uint8_t>(40 + i), 40));
    }
    // Both sizes are measured on the encoder's real output, so the caps below are exact to the
    // byte.
    const std::uint64_t full = conversationDocumentText(chat).size();
    Conversation bare = chat;
    for (Message& m : bare.messages)
        if (m.telemetry) m.telemetry->phases.reset();
    const std::uint64_t withoutFigures = conversationDocumentText(bare).size();
    // The figures must take up a good part of the document, or the caps would lie too close
    // together to tell the cases apart.
    ASSERT_LT(withoutFigures + 1000, full);

    struct CapCase {
        const char* name;
        std::uint64_t cap;
        bool written;
    };
    // At the full size everything fits. One byte less forces some per-pass figures out, and the
    // size without figures still holds the texts. One byte below that, nothing more can be dropped
    // and the save must throw.
    for (const CapCase& c : {CapCase{"roomForAll", full, true}, CapCase{"oneByteShort", full - 1, true},
                             CapCase{"roomForTheTextsOnly", withoutFigures, true},
                             CapCase{"tooSmallEvenForTheTexts", withoutFigures - 1, false}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder root;
        const std::string folder = root.path() + "/Conversations";
        ConversationStore store(folder, systemFileAccess(), true, c.cap);
        // A short conversation with the same id fits under each of the caps and becomes the
        // previous document that a refused save must leave alone.
        ASSERT_TRUE(store.save(sampleConversation(10)));
        const std::string before = storeReadFile(store.documentPath(chat.id));
        if (!c.written) {
            EXPECT_THROW(store.save(chat), ConversationTooLarge);
            EXPECT_EQ(storeReadFile(store.documentPath(chat.id)), before) << "the previous document stays";
            continue;
        }
        ASSERT_TRUE(store.save(chat));
        const std::uint64_t written = std::filesystem::file_size(store.documentPath(chat.id));
        EXPECT_LE(written, c.cap);
        // The remembered size is that of the file as written, after any figures were dropped, and
        // not that of the conversation passed in.
        EXPECT_EQ(store.savedDocumentBytes(chat.id), written);
        ConversationStore relaunched(folder, systemFileAccess(), true, c.cap);
        const auto loaded = relaunched.loadAll();
        // The message after << is evaluated only when the check fails, so failures[0] is not
        // touched while the list is empty.
        EXPECT_TRUE(loaded.failures.empty()) << loaded.failures[0].reason;
        ASSERT_EQ(loaded.conversations.size(), 1u);
        const Conversation& back = loaded.conversations[0];
        ASSERT_EQ(back.messages.size(), chat.messages.size());
        for (std::size_t i = 0; i < chat.messages.size(); ++i) {
            // Only figures may be given up for space; texts and token ids must come back complete
            // under each cap that allows a save.
            EXPECT_EQ(back.messages[i].text, chat.messages[i].text);
            EXPECT_EQ(back.messages[i].tokenIDs, chat.messages[i].tokenIDs);
        }
        // Figures leave oldest first: the newest reply keeps its own whenever any reply does.
        const bool anyKept = std::any_of(back.messages.begin(), back.messages.end(),
                                         [](const Message& m) { return m.telemetry && m.telemetry->phases; });
        if (anyKept) {
            // The last message is a reply, because each round above adds one after its prompt.
            EXPECT_TRUE(back.messages.back().telemetry->phases);
        }
        if (c.cap == full) {
            EXPECT_EQ(back, chat);
        }
    }
}

TEST(ConversationStore, NearTheCapIsThreeQuartersOfIt) {
    TemporaryFolder root;
    ConversationStore store(root.path(), systemFileAccess(), true, 4000);
    // Three quarters of 4000 is 3000, and the limit itself already counts as near. The check after
    // these covers the default cap of 64 << 20, or 67,108,864 bytes.
    EXPECT_FALSE(store.isNearCap(2999));
    EXPECT_TRUE(store.isNearCap(3000));
    EXPECT_EQ(ConversationStore(root.path(), systemFileAccess(), true).documentCapBytes(), 64ull << 20);
}

TEST(ConversationStore, LiveStoreLivesInTheDataFolderAndCreatesOnlyApplicationSupport) {
    TemporaryFolder root;
    const std::string data = root.path() + "/share";
    // The environment is passed in as a function, so the test neither reads nor changes the
    // variables of the process.
    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return data;
        return std::nullopt;
    };
    const ConversationStore live = ConversationStore::makeLive(systemFileAccess(), environment);
    EXPECT_TRUE(live.isPersistent());
    EXPECT_EQ(live.directory(), data + "/oxel.tavernicolan.corvane/Conversations");
    // Making the live store creates the data folder but nothing below it.
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_FALSE(std::filesystem::exists(data + "/oxel.tavernicolan.corvane"));

    const auto nothing = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // No variable has a value here, so there is nothing to derive a data folder from, and
    // construction throws instead of choosing some other place.
    EXPECT_THROW(ConversationStore::makeLive(systemFileAccess(), nothing), FileError);
    const auto blocked = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return root.path() + "/file/share";
        return std::nullopt;
    };
    // Written before the call below. A regular file then stands where a parent folder is needed,
    // so the data folder cannot be created.
    storeWriteFile(root.path() + "/file", "x");
    EXPECT_THROW(ConversationStore::makeLive(systemFileAccess(), blocked), FileError);
}

}  // namespace
}  // namespace corvane
