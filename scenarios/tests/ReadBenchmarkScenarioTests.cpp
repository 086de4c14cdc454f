/*
 * Checks how benchmark files are chosen from a folder and how the scenario reads them, reports
 * them and stops. Test files are given their size without writing their content, so files of
 * hundreds of mebibytes cost little to make. The scenario tests pass a folder resolver, a list of
 * read shapes and a callback counter, then inspect the log, the headline and the JSON. The
 * callback must run exactly once per run, also when the run fails or is cancelled.
 */
#include "scenarios/reads/ReadBenchmarkScenario.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/TemporaryFolder.hpp"
#include "scenarios/tests/K3ScenarioFixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using scenariotesting::failureText;
using scenariotesting::RecordingContext;

constexpr std::uint64_t mebibyte = 1 << 20;

// Writes one byte and then extends the file, which on file systems with sparse files takes almost
// no space. The stream is a temporary that closes at the end of its statement, so the byte is
// flushed before the resize.
void sparse(const fs::path& path, std::uint64_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('x');
    fs::resize_file(path, bytes);
}

// Keeps the order of the candidates, which is what the test compares. fs::relative resolves
// symbolic links, so a link that was wrongly accepted would show up as a second entry with its
// target's name.
std::vector<std::string> relativeNames(const std::vector<ReadBenchmarkScenario::Candidate>& found,
                                       const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& candidate : found) names.push_back(fs::relative(candidate.url, root).string());
    return names;
}

TEST(ReadBenchmarkCandidates, LargestFirstWithinDepthSkippingHiddenSmallAndLinked) {
    TemporaryFolder folder;
    const fs::path root = folder.path();
    sparse(root / "a.bin", 100 * mebibyte);
    sparse(root / "b.bin", 80 * mebibyte);
    sparse(root / "x/c.bin", 80 * mebibyte);              // equal size to b.bin: the later path first
    sparse(root / "x/y/z/deep.bin", 70 * mebibyte);       // three folders down: seen
    sparse(root / "x/y/z/w/deeper.bin", 300 * mebibyte);  // four down: not seen
    sparse(root / ".hidden.bin", 300 * mebibyte);
    sparse(root / ".cache/inside.bin", 300 * mebibyte);
    // One byte under the minimum passed below, which pins the limit exactly.
    sparse(root / "small.bin", 64 * mebibyte - 1);
    sparse(root / "elsewhere/big.bin", 400 * mebibyte);
    // Both links lead to a file that is also reachable directly, so following either one would
    // list it twice.
    fs::create_symlink(root / "elsewhere/big.bin", root / "link.bin.2");
    fs::create_directory_symlink(root / "elsewhere", root / "linked-folder.2");

    // By size the result runs 400, 100, 80, 80, 70 MiB. The 300 MiB files would come second if the
    // depth limit or the hidden-name rule were not applied.
    const auto found = ReadBenchmarkScenario::candidates(root, 64 * mebibyte, 3);
    EXPECT_EQ(relativeNames(found, root),
              (std::vector<std::string>{"elsewhere/big.bin", "a.bin", "x/c.bin", "b.bin", "x/y/z/deep.bin"}));
    EXPECT_EQ(found[1].size, 100 * mebibyte);
}

TEST(ReadBenchmarkScenario, AFolderWithoutCandidatesIsNotReady) {
    TemporaryFolder folder;
    sparse(fs::path(folder.path()) / "small.bin", mebibyte);
    int bracketCalls = 0;
    // The values are positional. After the shapes come the seconds per shape, the queue depth,
    // whether the Metal workload runs alongside, and the access callback.
    ReadBenchmarkScenario scenario({"reads",
                                    "Reads",
                                    "read shapes",
                                    [&] { return fs::path(folder.path()); },
                                    {ReadBenchmarkScenario::Shape::sequential},
                                    1,
                                    2,
                                    false,
                                    [&bracketCalls] { ++bracketCalls; }});
    RecordingContext recording;
    EXPECT_EQ(failureText([&] { (void)scenario.run(recording.context("/")); }),
              "not ready: no readable regular files of usable size in " + folder.path());
    // The failure comes before the first log line, but the callback has already been counted.
    EXPECT_TRUE(recording.logged.empty());
    EXPECT_EQ(bracketCalls, 1);
}

TEST(ReadBenchmarkScenario, AnEmptyShapeListReadsNothingAndTheLoadIsJoined) {
    TemporaryFolder folder;
    // Exactly 64 MiB is enough to be a candidate, so this run gets past the check that the 1 MiB
    // file above fails.
    sparse(fs::path(folder.path()) / "model.bin", 64 * mebibyte);
    int bracketCalls = 0;
    ReadBenchmarkScenario scenario({"reads",
                                    "Reads",
                                    "read shapes",
                                    [&] { return fs::path(folder.path()); },
                                    {},
                                    1,
                                    2,
                                    true,
                                    [&bracketCalls] { ++bracketCalls; }});
    RecordingContext recording;
    const ScenarioResult result = scenario.run(recording.context("/"));
    // With no shape measured the peak falls back to zero.
    EXPECT_EQ(result.headline, "peak 0.000 GB/s");
    EXPECT_TRUE(result.lines.empty());
    EXPECT_EQ(bracketCalls, 1);
    EXPECT_TRUE(
        recording.hasLine("the Metal workload is the array library's matrix product, which runs on the CPU here"));
    EXPECT_TRUE(recording.hasLineStarting("Metal workload completed "));
    const nlohmann::json document = nlohmann::json::parse(result.json.value());
    // Only the key's presence is checked, since the iteration count depends on the machine.
    EXPECT_TRUE(document.contains("metalIterations"));
    EXPECT_EQ(document["runs"], nlohmann::json::array());
    EXPECT_EQ(result.jsonFilename, "reads.json");
}

TEST(ReadBenchmarkScenario, ShapesTakeTheCandidatesInTurnAndStopOnRequest) {
    // A whole second per shape: a loaded machine may not finish one 8 MiB read in a tenth of one.
    TemporaryFolder folder;
    sparse(fs::path(folder.path()) / "large.bin", 96 * mebibyte);
    sparse(fs::path(folder.path()) / "small.bin", 64 * mebibyte);
    int bracketCalls = 0;
    // Three shapes over two files: the candidates are sorted largest first and reused in rotation,
    // so the third shape returns to large.bin.
    ReadBenchmarkScenario scenario(
        {"reads",
         "Reads",
         "read shapes",
         [&] { return fs::path(folder.path()); },
         {ReadBenchmarkScenario::Shape::sequential, ReadBenchmarkScenario::Shape::wholeExpert,
          ReadBenchmarkScenario::Shape::sequential},
         1.0,
         2,
         false,
         [&bracketCalls] { ++bracketCalls; }});
    RecordingContext recording;
    const ScenarioResult result = scenario.run(recording.context("/"));
    const nlohmann::json document = nlohmann::json::parse(result.json.value());
    // Stops the test here on a wrong count, because the lines below index into the array.
    ASSERT_EQ(document["runs"].size(), 3u);
    EXPECT_EQ(document["runs"][0]["file"], "large.bin");
    EXPECT_EQ(document["runs"][1]["file"], "small.bin");
    EXPECT_EQ(document["runs"][1]["shape"], "whole-expert");
    EXPECT_EQ(document["runs"][2]["file"], "large.bin");
    // Without the Metal workload the key is left out, not written as zero.
    EXPECT_FALSE(document.contains("metalIterations"));
    EXPECT_TRUE(recording.hasLine("sequential: 8.0 MiB reads, depth 2, 1 s, on large.bin"));
    EXPECT_EQ(result.lines.size(), 3u);
    EXPECT_EQ(bracketCalls, 1);

    // A stop requested during the first shape takes effect before the second.
    RecordingContext stopping;
    // True from the first progress report on, so the first shape has begun when the stop is seen.
    stopping.cancelWhen = [&stopping] { return !stopping.reports.empty(); };
    int stoppedBracket = 0;
    // The workload is switched on here, so cancelling also has to end a run that has a load beside
    // its reads.
    ReadBenchmarkScenario stopped({"reads",
                                   "Reads",
                                   "read shapes",
                                   [&] { return fs::path(folder.path()); },
                                   {ReadBenchmarkScenario::Shape::sequential, ReadBenchmarkScenario::Shape::sequential},
                                   1.0,
                                   2,
                                   true,
                                   [&stoppedBracket] { ++stoppedBracket; }});
    EXPECT_EQ(failureText([&] { (void)stopped.run(stopping.context("/")); }), "cancelled");
    EXPECT_EQ(stoppedBracket, 1);
}

}  // namespace
}  // namespace corvane
