// Whole job runs against the hub stand-in: files smallest first, every file hashed before its
// final name, the closing pass proving transferred files only while they are still the hashed
// object, failures and pauses, and the folder listing that reports what it cannot list.
#include "downloads/run/JobRun.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "downloads/testing/HubJobFixture.hpp"
#include "downloads/verifying/VerificationPass.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class JobRuns : public HubJobFixture {
public:
    // The fixture's run is set to the real job run, built over the fixture's seams. A test that
    // wants to drive the run itself replaces this value before it calls startJob.
    JobRuns() { run = jobRun(seams()); }
};

TEST_F(JobRuns, AJobFinishesWithEveryFileProvenAndItsSummary) {
    // With verification after each file switched off, the summary must still name all three files
    // as hashed and report a digestPayload pass.
    options.verifyAfterEachFile = false;
    const auto job = startJob({{"config.json", 200}, {"m/model-1.safetensors", 3000}, {"m/model-2.safetensors", 5000}});
    const auto events = eventsToEnd(job);
    ASSERT_FALSE(events.empty());
    // The finish must be the last event. Together with the count of terminal events below, which
    // must be one, this proves that no other terminal event came before it.
    const auto* finished = std::get_if<DownloadEvent::Finished>(&events.back().value);
    ASSERT_TRUE(finished) << eventKind(events.back());
    const auto& summary = finished->summary;
    EXPECT_TRUE(summary.verification.isClean());
    EXPECT_EQ(summary.verification.depth, VerificationDepth::digestPayload);
    EXPECT_EQ(summary.verification.ok.size(), 3u);
    ASSERT_EQ(summary.filesVerified.size(), 3u) << "every file was hashed, the configuration too";
    EXPECT_EQ(summary.filesVerified.front().path, "config.json");
    // 200 + 3000 + 5000 = 8200. Network bytes equal to written bytes, with none wasted, mean that
    // nothing was fetched twice.
    EXPECT_EQ(summary.bytesWritten, 8200u);
    EXPECT_EQ(summary.networkBytes, 8200u);
    EXPECT_EQ(summary.wastedBytes, 0u);
    EXPECT_EQ(manager->jobView(job)->runState, JobState::finished);
    // The state is read from the store as well as from the manager's view, so the end of the job
    // must be recorded in both.
    EXPECT_EQ(parts.store->load(job)->runState, JobState::finished);
    std::size_t terminal = 0;
    for (const auto& event : events) terminal += event.isTerminal();
    EXPECT_EQ(terminal, 1u);
}

TEST_F(JobRuns, FilesStartSmallestFirstThenByPath) {
    // One file at a time makes the order of requests the order in which files start. The one-byte
    // c.bin goes first, and the two five-byte files are ordered by path. The plan lists b.bin
    // before a.bin, so keeping plan order for ties would fail here.
    options.maximumConcurrentFiles = 1;
    const auto job = startJob({{"b.bin", 5}, {"c.bin", 1}, {"a.bin", 5}});
    eventsToEnd(job);
    EXPECT_EQ(resolvedPaths(), (std::vector<std::string>{"c.bin", "a.bin", "b.bin"}));
}

TEST_F(JobRuns, AFailingFileFailsTheJobAfterTheOthersWereAttempted) {
    const auto job = startJob({{"good.bin", 10}, {"bad.bin", 20}}, "bad.bin");
    const auto events = eventsToEnd(job);
    const auto* failed = std::get_if<DownloadEvent::Failed>(&events.back().value);
    ASSERT_TRUE(failed) << eventKind(events.back());
    EXPECT_EQ(failed->error.kind(), "digestMismatch");
    EXPECT_TRUE(fs::exists(destination() + "/good.bin"));
    // The mismatch must be found before the part gets its final name, so no file may appear under
    // that name.
    EXPECT_FALSE(fs::exists(destination() + "/bad.bin"));
    EXPECT_EQ(manager->jobView(job)->runState, JobState::failed);
}

TEST_F(JobRuns, AFileChangedAfterItsTransferIsHashedAgain) {
    const auto job = startJob({{"config.json", 64}, {"m/model.safetensors", 128}});
    eventsToEnd(job);
    std::map<std::string, ArtifactFilesystemIdentity> proven;
    const auto view = manager->jobView(job);
    for (const auto& [path, state] : view->state.fileStates) {
        // std::get throws if a file is in another state, so the test also fails when a file did
        // not end as verified.
        const auto& verified = std::get<FileState::Verified>(state.value);
        ASSERT_TRUE(verified.identity) << path;
        proven[path] = *verified.identity;
    }
    // Same size, other bytes: only the identity's times tell.
    for (const auto* path : {"config.json", "m/model.safetensors"}) {
        // Opening for both reading and writing keeps the existing content. One byte at offset 3 is
        // overwritten and the size stays as planned, so a size check alone would miss the edit.
        std::fstream out(destination() + "/" + path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(3);
        out.put('\x7f');
    }
    // The identities recorded before the edit are handed in as proof. They no longer match the
    // files, so the pass must read both again and report both digests as wrong.
    const auto pass = verificationPass(*manager, job, VerificationDepth::digestEverything, CancellationToken(), proven);
    ASSERT_EQ(pass.report.wrongDigest.size(), 2u);
    EXPECT_TRUE(pass.digestCheckedPaths.empty());
    plan = testDownloadPlan({});  // the edits are this test's own; the invariant check skips them
}

TEST_F(JobRuns, AProvenFileStillTheHashedObjectIsNotHashedAgain) {
    const auto job = startJob({{"m/model.safetensors", 128}});
    eventsToEnd(job);
    const auto view = manager->jobView(job);
    const auto& verified = std::get<FileState::Verified>(view->state.fileStates.at("m/model.safetensors").value);
    ASSERT_TRUE(verified.identity);
    // With its proof held, the pass takes the file as proven even when told to hash everything.
    auto pass = verificationPass(*manager, job, VerificationDepth::digestEverything, CancellationToken(),
                                 {{"m/model.safetensors", *verified.identity}});
    EXPECT_EQ(pass.report.ok, std::vector<std::string>{"m/model.safetensors"});
    EXPECT_TRUE(pass.digestCheckedPaths.contains("m/model.safetensors"));
}

TEST_F(JobRuns, APauseStopsTheRequestInFlightKeepsThePartAndVerifiesNothing) {
    options.maximumConcurrentFiles = 1;
    // The handler may run on a server thread, hence the atomic. The exchange lets only the first
    // file request set the pause.
    std::atomic<bool> paused{false};
    DownloadJobID job;
    standIn.setOverride([&](const httplib::Request& request, httplib::Response&) {
        if (request.path.find("/resolve/") != std::string::npos && !paused.exchange(true)) {
            manager->jobView(job)->control->setPaused(true);
        }
        return false;
    });
    // With run emptied, the test calls runJob itself. The handler captures job by reference, and
    // job has its value before runJob sends the first request.
    run = {};
    job = startJob({{"a.bin", 10}, {"b.bin", 20}});
    runJob(*manager, job, std::nullopt, seams());
    const auto view = manager->jobView(job);
    EXPECT_EQ(view->runState, JobState::paused);
    // The pause stopped the request in flight: nothing was promoted, what was admitted stays.
    EXPECT_FALSE(fs::exists(destination() + "/a.bin"));
    EXPECT_TRUE(fs::exists(destination() + "/a.bin.corvane-part"));
    EXPECT_EQ(view->state.fileStates.at("a.bin").kind(), "partial");
    EXPECT_FALSE(fs::exists(destination() + "/b.bin"));
    // Only a.bin was asked for. After the pause the run must not go on to b.bin.
    EXPECT_EQ(resolvedPaths().size(), 1u);
}

TEST(FolderListing, FollowsNoLinkAndReportsWhatItCannotList) {
    TemporaryFolder folder{"corvane-listing-"};
    TemporaryFolder outside{"corvane-outside-"};
    writeTestFile(folder.path() + "/a/b.bin", 1);
    writeTestFile(folder.path() + "/.hidden", 1);
    writeTestFile(outside.path() + "/secret.bin", 1);
    // The link leads to a folder holding secret.bin. The expected lists contain neither that file
    // nor the link.
    fs::create_directory_symlink(outside.path(), folder.path() + "/link");
    fs::create_directories(folder.path() + "/closed");
    writeTestFile(folder.path() + "/closed/inner.bin", 1);
    fs::permissions(folder.path() + "/closed", fs::perms::none);
    std::map<std::string, std::string> errors;
    auto files = listRegularFiles(AnchoredFolder::openRoot(folder.path()), errors);
    // Permissions are restored before the checks, so that the temporary folder can be removed
    // whatever their result.
    fs::permissions(folder.path() + "/closed", fs::perms::owner_all);
    std::sort(files.begin(), files.end());
    // Root is not held back by permission bits, so the closed folder is listed like the others.
    // For other users it becomes an error under its relative path, while the rest of the listing
    // is still returned.
    if (::geteuid() == 0) {
        EXPECT_EQ(files, (std::vector<std::string>{".hidden", "a/b.bin", "closed/inner.bin"}));
        EXPECT_TRUE(errors.empty());
    } else {
        EXPECT_EQ(files, (std::vector<std::string>{".hidden", "a/b.bin"}));
        EXPECT_TRUE(errors.contains("closed"));
    }
}

}  // namespace
}  // namespace corvane
