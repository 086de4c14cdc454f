/*
 * Exercises a routing dump that appends one text line per recorded call to a file, opened either
 * from an environment map or directly by path. A usable path gives a dump whose record calls are
 * read back from disk and compared byte for byte. A refused path gives no dump and must leave what
 * was on disk as it was. The fixture gives each test its own temporary folder, so file names can
 * repeat between tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "experts/routing/DeepSeekV4RoutingTrace.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestFileCap.hpp"

namespace corvane {
namespace {

class RoutingDump : public ::testing::Test {
protected:
    TemporaryFolder folder{"routing-dump"};
    std::string file(const std::string& name) const { return folder.path() + "/" + name; }
};

TEST_F(RoutingDump, WritesNumberedLinesToTheTrimmedPath) {
    const std::string path = file("dump.txt");
    auto dump = DeepSeekV4RoutingTrace::fromEnvironment({{"CORVANE_V4_DUMP_ROUTING", "  " + path + "\t"}});
    ASSERT_TRUE(dump);
    dump->record(0, {{1, 2}});
    dump->record(1, {{1, 2}});
    dump->record(7, {{12, 40}, {3, 12}});
    dump->record(2, {});
    dump->record(3, {{5}, {}, {-1}});
    // Fields are running number, layer, row count, then rows joined by ';' with ids joined by ','.
    // An empty list still leaves the space after its 0, and an empty middle row shows as two
    // adjacent semicolons. The dump is still open here, so a line must have reached the file by
    // the time record returns.
    EXPECT_EQ(readWholeFile(path, testFileCap), "1 0 1 1,2\n2 1 1 1,2\n3 7 2 12,40;3,12\n4 2 0 \n5 3 3 5;;-1\n");
}

TEST_F(RoutingDump, BlankOrMissingVariableGivesNoDump) {
    EXPECT_FALSE(DeepSeekV4RoutingTrace::fromEnvironment({{"CORVANE_V4_DUMP_ROUTING", " \t "}}));
    EXPECT_FALSE(DeepSeekV4RoutingTrace::fromEnvironment({}));
}

TEST_F(RoutingDump, MissingDirectoryGivesNoDumpAndNoFile) {
    const std::string path = file("absent/dump.txt");
    EXPECT_FALSE(DeepSeekV4RoutingTrace::open(path));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(RoutingDump, NonEmptyFileIsLeftUntouched) {
    const std::string path = file("model.safetensors");
    writeFileAtomically(path, std::string("weights"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(DeepSeekV4RoutingTrace::open(path));
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find(path), std::string::npos);
    // One newline means the warning is exactly one line.
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
    EXPECT_EQ(readWholeFile(path, testFileCap), "weights");
}

// An empty regular file is accepted when opened directly, so this refusal can come from nothing
// but the link.
TEST_F(RoutingDump, SymbolicLinkIsRefusedEvenToAnEmptyFile) {
    const std::string target = file("empty.txt");
    writeFileAtomically(target, std::string());
    const std::string link = file("link.txt");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(DeepSeekV4RoutingTrace::open(link));
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(readWholeFile(target, testFileCap), "");
}

TEST_F(RoutingDump, ExistingEmptyFileIsAppendedToAndNumberingContinuesAcrossRuns) {
    const std::string path = file("dump.txt");
    writeFileAtomically(path, std::string());
    auto dump = DeepSeekV4RoutingTrace::open(path);
    ASSERT_TRUE(dump);
    dump->record(0, {{1}});  // first run
    dump->record(0, {{2}});  // a second run in the same process: the same dump, not emptied
    EXPECT_EQ(readWholeFile(path, testFileCap), "1 0 1 1\n2 0 1 2\n");
    // The number reported is the last one written, not the next one to use.
    EXPECT_EQ(dump->sequenceNumber(), 2);
}

TEST_F(RoutingDump, LinesFromEightThreadsNeverInterleave) {
    const std::string path = file("dump.txt");
    auto dump = DeepSeekV4RoutingTrace::open(path);
    ASSERT_TRUE(dump);
    constexpr int threads = 8;
    constexpr int calls = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The loop variable is captured by value because it changes while workers run; the rest is
        // captured by reference and outlives the joins.
        workers.emplace_back([&, t] {
            const std::vector<std::int64_t> row(40, t);
            for (int i = 0; i < calls; ++i) dump->record(t, {row, row});
        });
    }
    for (auto& worker : workers) worker.join();
    const std::string text = readWholeFile(path, testFileCap);
    std::size_t start = 0;
    std::int64_t expected = 1;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        const auto first = line.find(' ');
        // Numbers must rise by one in file order, so taking a number and writing its line have to
        // happen as one step.
        EXPECT_EQ(std::stoll(line.substr(0, first)), expected++);
        // For a line starting "17 3 2", the first space is at 2 and the next at 4, giving length 4
        // - 2 - 1 = 1 and the layer "3".
        const std::string layer = line.substr(first + 1, line.find(' ', first + 1) - first - 1);
        std::string row;
        for (int k = 0; k < 40; ++k) row += (k > 0 ? "," : "") + layer;
        EXPECT_EQ(line.substr(first + 1), layer + " 2 " + row + ";" + row);
        start = end + 1;
    }
    EXPECT_EQ(expected, threads * calls + 1);
}

}  // namespace
}  // namespace corvane
