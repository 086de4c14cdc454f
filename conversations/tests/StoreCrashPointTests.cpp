/*
 * Kills a process with SIGKILL in the middle of a save and checks that a relaunched store finds
 * either the whole old document or the whole new one, with the other documents unchanged byte for
 * byte. One test stops a forked child at a chosen write step through the callback of
 * SystemFileAccess; the other kills a child at a random moment during a stream of saves. Parent
 * and child share only the folder on disk, so the parent records what it expects and compares the
 * files once the child is dead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "conversations/testing/ConversationSamples.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

// The chat at its `version`th edit: one more prompt per version, so every version's bytes differ.
Conversation crashPointVersion(int version) {
    Conversation chat = sampleConversation(1);
    // The first argument stays within 20 to 219 and so fits a uint8_t. It would repeat after 200
    // prompts; the highest version used here is 200, whose last i is 199, so no chat holds a
    // repeat.
    for (int i = 0; i < version; ++i) chat.append(samplePrompt(static_cast<std::uint8_t>(i % 200 + 20), "prompt " + std::to_string(i), i));
    return chat;
}

std::map<std::string, std::string> crashPointFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    // Iterating a missing folder would throw, and a child killed early may leave none behind.
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        // Names that start with a dot are left out, so a leftover under such a name does not count
        // as a document.
        if (!name.starts_with(".")) files[name] = readWholeFile(entry.path(), testFileCap);
    }
    return files;
}

// Runs `body` in a forked child and answers whether the child was killed by SIGKILL.
bool crashPointChildKilled(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The child leaves through _exit on both paths, so it never returns into the test runner
        // or runs the parent's exit handlers. A throw ends as exit code 3, which counts as not
        // killed.
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct CrashPointCase {
    FileWriteStep step;
    const char* name;
    bool folderMissing;   // the save has to make the folder first
    bool expectNewBytes;  // the document is the new one once the step is done
};

TEST(StoreCrashPoints, KillAfterEachWriteStepLeavesOldOrNewDocumentAndOthersUnchanged) {
    // The rename is the turning point: steps before it expect the old bytes, and from it onwards
    // the new ones.
    const CrashPointCase cases[] = {
        {FileWriteStep::directoryCreated, "folder made", true, false},
        {FileWriteStep::temporaryCreated, "temporary created", false, false},
        {FileWriteStep::written, "bytes written", false, false},
        {FileWriteStep::flushed, "temporary flushed", false, false},
        {FileWriteStep::renamed, "renamed over the document", false, true},
        {FileWriteStep::folderFlushed, "folder flushed", false, true},
    };
    const Conversation oldChat = crashPointVersion(1);
    const Conversation newChat = crashPointVersion(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder root;
        const std::string folder = root.path() + "/data/Conversations";
        std::map<std::string, std::string> before;
        // When the folder is missing, the map of files stays empty, so after the kill both the
        // folder's documents and the loaded list must be empty too.
        if (!c.folderMissing) {
            ConversationStore setup(folder, systemFileAccess(), true);
            ASSERT_TRUE(setup.save(oldChat));
            ASSERT_TRUE(setup.save(sampleConversation(2)));
            ASSERT_TRUE(setup.save(sampleConversation(3)));
            before = crashPointFiles(folder);
        }
        const bool killed = crashPointChildKilled([&] {
            auto files = std::make_shared<SystemFileAccess>([&](FileWriteStep step) {
                // SIGKILL cannot be caught, so the child dies inside the callback: no later write
                // step runs, and neither does any cleanup.
                if (step == c.step) ::raise(SIGKILL);
            });
            ConversationStore store(folder, files, true);
            store.save(newChat);
        });
        // A step that is never reached lets the child exit with 0, which fails here instead of
        // passing as an unharmed save.
        ASSERT_TRUE(killed) << "the child was not stopped at its step";

        ConversationStore relaunched(folder, systemFileAccess(), true);
        const auto loaded = relaunched.loadAll();
        EXPECT_TRUE(loaded.failures.empty());
        EXPECT_FALSE(loaded.listingFailure);
        std::map<std::string, std::string> expected = before;
        const std::string name = ConversationStore::documentName(newChat.id);
        // Old and new chat share an id, so the new text replaces one entry and the count stays at
        // three.
        if (c.expectNewBytes) expected[name] = conversationDocumentText(newChat);
        EXPECT_EQ(crashPointFiles(folder), expected);
        EXPECT_EQ(loaded.conversations.size(), expected.size());
    }
}

TEST(StoreCrashPoints, KillAtARandomMomentOfRapidSavesLeavesOneWholeVersion) {
    constexpr int saves = 200;
    std::set<std::string> versions;
    // All 201 versions, 0 to 200, are written out in advance, so a whole document matches one of
    // them and a torn or mixed one matches none.
    for (int v = 0; v <= saves; ++v) versions.insert(conversationDocumentText(crashPointVersion(v)));

    const unsigned seed = std::random_device{}();
    // The seed differs from run to run, so a failure prints it to let the same delay be drawn
    // again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TemporaryFolder root;
    const std::string folder = root.path() + "/Conversations";
    ConversationStore setup(folder, systemFileAccess(), true);
    // Version 0 is on disk before the fork, so a kill ahead of the child's first finished save
    // still finds a whole version.
    ASSERT_TRUE(setup.save(crashPointVersion(0)));
    ASSERT_TRUE(setup.save(sampleConversation(9)));
    const auto other = crashPointFiles(folder).at(ConversationStore::documentName(sampleUuid(9)));

    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(started[0]);
        // The store is built before the byte is sent, so the parent's delay starts with the saves
        // and not with the child's start-up.
        ConversationStore store(folder, systemFileAccess(), true);
        (void)!::write(started[1], "s", 1);
        for (int v = 1; v <= saves; ++v) store.save(crashPointVersion(v));
        ::_exit(0);
    }
    ::close(started[1]);
    // The read blocks until the child is ready. As the parent has closed its own write end, a
    // child that dies early makes the read return 0 and the check fail, instead of hanging.
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    // The delay is 0 to 200 ms. A child that finishes earlier stays a zombie until waitpid, so its
    // pid cannot pass to another process before the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto files = crashPointFiles(folder);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(versions.contains(files.at(ConversationStore::documentName(sampleUuid(1)))));
    EXPECT_EQ(files.at(ConversationStore::documentName(sampleUuid(9))), other);
    ConversationStore relaunched(folder, systemFileAccess(), true);
    const auto loaded = relaunched.loadAll();
    EXPECT_TRUE(loaded.failures.empty());
    EXPECT_EQ(loaded.conversations.size(), 2u);
}

}  // namespace
}  // namespace corvane
