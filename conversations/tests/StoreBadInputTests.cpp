/*
 * Gives a conversation store one hostile document at a time and checks that it is reported as a
 * failure while a good neighbour still loads. The shared table of hostile files, sized to the
 * store's byte cap, is extended here with three more cases. Each case gets a fresh folder, is
 * loaded through runIsolatedCase, and is judged by the text that comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "conversations/testing/ConversationSamples.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/HostileFileTable.hpp"

namespace corvane {
namespace {

using namespace conversation_samples;

// Every hostile "*.json" entry becomes one load failure whose reason names the rule, beside a good
// document that still loads; nothing hangs, nothing reads without bound.
TEST(StoreBadInput, HostileDocumentsBecomeLoadFailures) {
    std::vector<HostileFileCase> cases = hostileFileCases(ConversationStore::documentCap.maximumBytes);
    cases.push_back({"a sparse 2 GiB file",
                     [](const std::string& path) {
                         // Truncating upwards sets the length to 2 GiB without writing data, so on
                         // a file system with sparse files the case costs almost no disk space.
                         writeHostileFile(path, "");
                         ASSERT_EQ(::truncate(path.c_str(), off_t{2} << 30), 0);
                     },
                     "tooLarge"});
    cases.push_back({"a link to a readable document",
                     [](const std::string& path) {
                         // The target does not end in .json, so it should not count as a document
                         // of its own and upset the counts. Its text is valid, which leaves the
                         // link itself as the only reason to refuse.
                         const std::string target = path + ".target";
                         writeHostileFile(target, conversationDocumentText(sampleConversation(3)));
                         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
                     },
                     "symbolicLink"});
    cases.push_back({"a document whose numbers overflow",
                     [](const std::string& path) {
                         std::string text = conversationDocumentText(sampleConversation(4));
                         // 1e999 is beyond the largest double, about 1.8e308. If the sample text
                         // ever lost this number, find would return npos and replace would throw.
                         text.replace(text.find("2000000000"), 10, "1e999");
                         writeHostileFile(path, text);
                     },
                     "refused"});
    for (const HostileFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        c.make(folder.file("hostile.json"));
        writeHostileFile(folder.file("good.json"), conversationDocumentText(sampleConversation(1)));
        const IsolatedOutcome outcome = runIsolatedCase(
            [&] {
                ConversationStore store(folder.path(), systemFileAccess(), true);
                const auto loaded = store.loadAll();
                // These short answers do not start with the hostile file's name, so they fail the
                // prefix check below and are printed with it.
                if (loaded.conversations.size() != 1 || loaded.failures.size() != 1) return std::string("wrong counts");
                if (loaded.failures[0].filename != "hostile.json") return std::string("wrong name");
                return loaded.failures[0].reason;
            },
            256ull << 20, std::chrono::seconds(30));
        EXPECT_TRUE(outcome.finished) << outcome.text;
        EXPECT_FALSE(outcome.crashed) << outcome.text;
        EXPECT_TRUE(outcome.text.starts_with("hostile.json ")) << outcome.text;
        // The expected word only picks which of the two phrasings must appear in the reason.
        if (c.expected == "refused") {
            EXPECT_NE(outcome.text.find("is not a readable conversation"), std::string::npos) << outcome.text;
        } else {
            EXPECT_NE(outcome.text.find("could not be read"), std::string::npos) << outcome.text;
        }
    }
}

}  // namespace
}  // namespace corvane
