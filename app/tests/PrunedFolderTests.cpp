// Every folder the application prunes, replaced by a symbolic link to a folder of someone else's
// files named like the ones pruned there: every pruning step of that folder runs, and every decoy
// survives. The rows are looked up from the application's own list of pruned folders, so a folder
// added to the list without a row here fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/state/PrunedFolders.hpp"
#include "conversations/sessions/ConversationSessionStore.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "conversations/store/FileAccess.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/text/Uuid.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const Uuid prunedChat = *Uuid::parse("0A0B0C0D-0000-4000-8000-000000000001");

struct PrunedFolderRow {
    // Files of the decoy folder, named as the pruning would remove them in its own folder.
    std::vector<std::string> decoys;
    // Runs every step that deletes in the folder, given the application data folder.
    std::function<void(const std::string& dataFolder)> pruneAll;
};

const std::map<std::string, PrunedFolderRow, std::less<>>& prunedFolderRows() {
    static const std::map<std::string, PrunedFolderRow, std::less<>> rows{
        {std::string(runTracesFolderName),
         {{"experiment-log.ndjson", prunedChat.text() + "-20260301T093000Z.ndjson"},
          [](const std::string& data) {
              const std::string traces = data + "/" + std::string(runTracesFolderName);
              RunTraceRecorder::prune(traces, 0);
              RunTraceRecorder::removeOrphanedTraces(traces, {});
              RunTraceRecorder::redactTokenIDs(traces);
              RunTraceRecorder::removeTraces(traces, prunedChat);
          }}},
        {std::string(sessionsFolderName),
         {{"notes.v41session", prunedChat.text() + ".v41session"},
          [](const std::string& data) {
              auto files = std::make_shared<SystemFileAccess>();
              const ConversationStore conversations(data + "/Conversations", files, true);
              const auto sessions = ConversationSessionStore::beside(conversations, files);
              EXPECT_EQ(sessions.directory(), data + "/" + std::string(sessionsFolderName));
              sessions.removeSessions({});
          }}},
    };
    return rows;
}

TEST(PrunedFolders, NoneIsPrunedThroughALink) {
    for (const PrunedFolder& folder : prunedFolders) {
        SCOPED_TRACE(std::string(folder.name));
        const auto row = prunedFolderRows().find(folder.name);
        ASSERT_NE(row, prunedFolderRows().end()) << "a pruned folder without its no-follow check";

        TemporaryFolder root("corvane-pruned-");
        const std::string data = root.path() + "/data";
        const std::string elsewhere = root.path() + "/elsewhere";
        fs::create_directories(data);
        fs::create_directories(elsewhere);
        for (const std::string& decoy : row->second.decoys) std::ofstream(elsewhere + "/" + decoy) << "keep me\n";
        const std::string linked = data + "/" + std::string(folder.name);
        ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);

        row->second.pruneAll(data);
        for (const std::string& decoy : row->second.decoys)
            EXPECT_TRUE(fs::is_regular_file(elsewhere + "/" + decoy)) << decoy << " was deleted through the link";
        EXPECT_TRUE(fs::is_symlink(linked));

        // The folder itself is pruned: the same files in the real folder go.
        fs::remove(linked);
        fs::create_directories(linked);
        for (const std::string& decoy : row->second.decoys) std::ofstream(linked + "/" + decoy) << "stale\n";
        row->second.pruneAll(data);
        for (const std::string& decoy : row->second.decoys)
            EXPECT_FALSE(fs::exists(linked + "/" + decoy)) << decoy << " was not pruned in the app's own folder";
    }
}

}  // namespace
}  // namespace corvane
