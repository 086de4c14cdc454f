/*
 * Exercises ConversationSessionStore on a real temporary folder, with one FailingFileAccess shared
 * by the conversation store and the session store so that a test can inject errors and count
 * calls. Tests plant files through the rig, run a removal call and compare the sorted folder
 * listing. The rig plants and lists files with the standard library directly, so its own work
 * neither meets the injected errors nor adds to the counts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "conversations/sessions/ConversationSessionStore.hpp"
#include "conversations/testing/ConversationSamples.hpp"
#include "conversations/testing/FailingFileAccess.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

// Members are built in declaration order: conversations needs root and files, and sessions is
// derived from conversations, so reordering them would use members that do not exist yet.
struct SessionRig {
    TemporaryFolder root;
    std::shared_ptr<FailingFileAccess> files = std::make_shared<FailingFileAccess>();
    ConversationStore conversations{root.path() + "/data/Conversations", files, true};
    ConversationSessionStore sessions = ConversationSessionStore::beside(conversations, files);

    std::string put(const std::string& name) {
        // An ofstream does not create missing folders; without this step the write would fail with
        // no sign of it.
        std::filesystem::create_directories(sessions.directory());
        const std::string path = sessions.directory() + "/" + name;
        std::ofstream(path) << "session";
        return path;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(sessions.directory()))
            result.push_back(entry.path().filename());
        // Directory iteration has no set order, so the sort is what makes the comparisons stable.
        // It goes by byte value, which puts an uppercase B before a lowercase a.
        std::sort(result.begin(), result.end());
        return result;
    }
};

TEST(ConversationSessionStore, LivesBesideTheConversationsAndNamesFilesById) {
    SessionRig rig;
    EXPECT_EQ(rig.sessions.directory(), rig.root.path() + "/data/Sessions");
    EXPECT_TRUE(rig.sessions.isPersistent());
    EXPECT_EQ(rig.sessions.sessionFile(sampleUuid(1)),
              rig.root.path() + "/data/Sessions/00000000-0000-4000-8000-000000000001.v41session");
}

TEST(ConversationSessionStore, RemoveDeletesOnlyThatChatsFileAndIsSilent) {
    SessionRig rig;
    rig.put("00000000-0000-4000-8000-000000000001.v41session");
    rig.put("00000000-0000-4000-8000-000000000002.v41session");
    rig.sessions.remove(sampleUuid(1));
    rig.sessions.remove(sampleUuid(1));  // already gone: nothing happens
    EXPECT_EQ(rig.names(), std::vector<std::string>{"00000000-0000-4000-8000-000000000002.v41session"});
    // With EBUSY injected, the call must still return without throwing, and the second chat's file
    // stays where it is.
    rig.files->fail(FileOperation::remove, EBUSY);
    rig.sessions.remove(sampleUuid(2));
    EXPECT_EQ(rig.names().size(), 1u);
}

TEST(ConversationSessionStore, PruningWithAnEmptySetDeletesEverySessionFile) {
    SessionRig rig;
    rig.put("00000000-0000-4000-8000-000000000001.v41session");
    rig.put("not-a-uuid.v41session");
    // Pruning goes by the ending of the name and not by a valid id, so this bare suffix and the
    // non-UUID name both go, while a .json file with a valid id stays. std::filesystem sees no
    // extension in a name that is only a dot and a suffix, so a check through extension() would
    // miss this one.
    rig.put(".v41session");
    rig.put("00000000-0000-4000-8000-000000000001.json");
    rig.put("notes.txt");
    rig.sessions.removeSessions({});
    EXPECT_EQ(rig.names(), (std::vector<std::string>{"00000000-0000-4000-8000-000000000001.json", "notes.txt"}));
}

TEST(ConversationSessionStore, PruningKeepsListedIdsInEitherCase) {
    SessionRig rig;
    rig.put("00000000-0000-4000-8000-00000000000a.v41session");
    rig.put("00000000-0000-4000-8000-00000000000B.v41session");
    rig.put("00000000-0000-4000-8000-00000000000c.v41session");
    // Ids 10 and 11 end in 0a and 0b in hexadecimal. The file ending in an uppercase B must match
    // id 11, and the one ending in c is not listed, so it goes.
    rig.sessions.removeSessions({sampleUuid(10), sampleUuid(11)});
    EXPECT_EQ(rig.names(), (std::vector<std::string>{"00000000-0000-4000-8000-00000000000B.v41session",
                                                     "00000000-0000-4000-8000-00000000000a.v41session"}));
}

TEST(ConversationSessionStore, PruningRemovesALinkNeverItsTarget) {
    SessionRig rig;
    const std::string outside = rig.root.file("precious");
    std::ofstream(outside) << "keep me";
    std::filesystem::create_directories(rig.sessions.directory());
    // The link's own name has the session suffix, so pruning picks it. The deletion must act on
    // the link and leave the file it points to.
    ASSERT_EQ(::symlink(outside.c_str(), (rig.sessions.directory() + "/x.v41session").c_str()), 0);
    rig.sessions.removeSessions({});
    EXPECT_TRUE(rig.names().empty());
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(ConversationSessionStore, PruningGoesOnPastFailuresAndSkipsAnUnlistableFolder) {
    SessionRig rig;
    rig.put("a.v41session");
    rig.put("b.v41session");
    // The path narrows the failure to one file, so the other can still be deleted whichever of the
    // two the walk meets first.
    rig.files->fail(FileOperation::remove, EPERM, "/a.v41session");
    rig.sessions.removeSessions({});
    EXPECT_EQ(rig.names(), std::vector<std::string>{"a.v41session"});

    rig.files->clearFailures();
    // Removal would work again at this point, so the file survives the next call only because the
    // listing is refused.
    rig.files->fail(FileOperation::list, EACCES);
    rig.sessions.removeSessions({});
    EXPECT_EQ(rig.names(), std::vector<std::string>{"a.v41session"});
    EXPECT_EQ(rig.files->calls(FileOperation::remove), 2);  // both tried in the first walk, none after
}

TEST(ConversationSessionStore, ThrowAwaySettingNamesAndTouchesNothing) {
    SessionRig rig;
    rig.put("00000000-0000-4000-8000-000000000001.v41session");
    // This store is set up with false where the rig passes true, yet points at the same folder, so
    // the planted file would be hit if any call reached the disk.
    const ConversationStore throwAway(rig.root.path() + "/data/Conversations", rig.files, false);
    const auto sessions = ConversationSessionStore::beside(throwAway, rig.files);
    EXPECT_FALSE(sessions.isPersistent());
    EXPECT_FALSE(sessions.sessionFile(sampleUuid(1)));
    sessions.remove(sampleUuid(1));
    sessions.removeSessions({});
    EXPECT_EQ(rig.names().size(), 1u);
    // The counters show more than the surviving file does: no listing or removal was even tried.
    EXPECT_EQ(rig.files->calls(FileOperation::list), 0);
    EXPECT_EQ(rig.files->calls(FileOperation::remove), 0);
}

TEST(ConversationSessionStore, PrepareFolderAnswersWhetherTheFolderExists) {
    SessionRig rig;
    const std::string file = *rig.sessions.sessionFile(sampleUuid(1));
    EXPECT_TRUE(ConversationSessionStore::prepareFolder(file, *rig.files));
    EXPECT_TRUE(std::filesystem::is_directory(rig.sessions.directory()));
    // A folder that is already there still counts as success.
    EXPECT_TRUE(ConversationSessionStore::prepareFolder(file, *rig.files));
    std::ofstream(rig.root.file("blocker")) << "x";
    // The blocker is a plain file, so no folder can be made beneath it.
    EXPECT_FALSE(ConversationSessionStore::prepareFolder(rig.root.file("blocker") + "/Sessions/a.v41session", *rig.files));
    rig.files->fail(FileOperation::makeDirectories, EROFS);
    // The folder exists by now, yet the answer is false, because a refused makeDirectories call
    // decides it.
    EXPECT_FALSE(ConversationSessionStore::prepareFolder(file, *rig.files));
}

TEST(ConversationSessionStore, SessionsOfUnreadableDocumentsSurviveALaunch) {
    ConversationStore::LoadResult loaded;
    loaded.conversations.push_back(sampleConversation(1));
    // This document could not be loaded, but its name still gives an id, 0b or 11, so that chat's
    // session is kept. The next name holds no id and adds nothing to the set.
    loaded.failures.push_back({"00000000-0000-4000-8000-00000000000b.json", "damaged"});
    loaded.failures.push_back({"notes-about.json", "damaged"});
    EXPECT_EQ(ConversationSessionStore::sessionsToKeep(loaded), (std::set<Uuid>{sampleUuid(1), sampleUuid(11)}));
}

}  // namespace
}  // namespace corvane
