// Starting, pausing, resuming and cancelling jobs: the state table, the records saved at each
// moment, refusals that release the destination's scope and change nothing, one terminal event
// per run, two jobs in one folder, and a shutdown in the middle of a run.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "downloads/testing/ManagerFixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, test parts and manager from the fixture, acts through
// the manager, then compares its job list, the stored record and the job's events. Pausing and
// cancelling finish after the call returns, so the tests read an event stream up to a named event
// before they check state. Refusals are checked through errorTextOf, which turns a thrown
// exception into its text and gives "no error" when nothing was thrown, so one comparison covers
// both outcomes.
std::string errorTextOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class DownloadJobs : public ::testing::Test {
public:
    std::string destination() const { return folder.path() + "/model"; }
    // Reads the plan, options and scope members at the moment of the call, so a test changes those
    // members first and then starts.
    DownloadJobID startJob() { return manager->start(plan, DownloadDestination{destination(), scope}, options); }
    // Gives nullopt both when the store has no record and when the record has no run state.
    std::optional<JobState> storedRunState(const DownloadJobID& job) {
        const auto record = parts.store->load(job);
        return record ? record->runState : std::nullopt;
    }
    // A missing job is reported as a non-fatal failure, because the fatal gtest macros cannot be
    // used in a function that returns a value. The planned state returned afterwards only
    // completes the function.
    JobState runState(const DownloadJobID& job) {
        for (const auto& summary : manager->jobs()) {
            if (summary.job == job) return summary.state;
        }
        ADD_FAILURE() << "no such job";
        return JobState::planned;
    }
    // pause() only asks the run to stop. The job counts as paused once the event arrives, and a
    // resume before that is refused, so callers need this wait.
    void pauseAndWait(const DownloadJobID& job) {
        auto stream = manager->events(job);
        manager->pause(job);
        eventsUntil(stream, "paused");
    }

    // Declaration order matters: the manager is made from parts and so must follow it. Destruction
    // runs in reverse, so the manager goes while its parts and the folder still exist.
    TemporaryFolder folder{"corvane-jobs-"};
    ManagerParts parts;
    std::unique_ptr<DownloadManager> manager = parts.makeManager();
    DownloadPlan plan = testDownloadPlan({{"m/a.bin", 4}, {"m/b.bin", 6}, {"c.json", 3}});
    DownloadOptions options;
    std::shared_ptr<StorageScope> scope = makeTestScope(folder.path() + "/model");
};

TEST_F(DownloadJobs, StartCreatesTheFolderSavesTheRecordAndRuns) {
    const DownloadJobID job = startJob();
    EXPECT_TRUE(fs::is_directory(destination()));
    const auto record = parts.store->load(job);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->runState, JobState::running);
    EXPECT_EQ(record->destinationPath, destination());
    EXPECT_EQ(record->artifactRootPath, destination());
    EXPECT_EQ(record->createdAt, record->updatedAt);
    EXPECT_EQ(record->fileStates.at("m/a.bin"), FileState{FileState::Pending{}});
    auto stream = manager->events(job);
    // The stream was opened after start returned and still begins with "planned", so a late
    // subscriber also gets the job's earlier events.
    EXPECT_EQ(eventsUntil(stream, "preflight"), (std::vector<std::string>{"planned", "preflight"}));
    EXPECT_FALSE(scope->isReleased()) << "the job owns the scope";
    ASSERT_EQ(manager->jobs().size(), 1u);
    EXPECT_EQ(runState(job), JobState::running);
}

TEST_F(DownloadJobs, StartReadsWhatIsAlreadyOnDisk) {
    writeTestFile(destination() + "/m/a.bin", 4);
    // Nine bytes on disk for a file planned at 6: the state below is Partial{6}, capped at the
    // planned size.
    writeTestFile(destination() + "/m/b.bin.corvane-part", 9);
    const auto record = parts.store->load(startJob());
    ASSERT_TRUE(record);
    // A file of the full planned size counts as fetched, not verified, since its length says
    // nothing about its digest.
    EXPECT_EQ(record->fileStates.at("m/a.bin"), FileState{FileState::Fetched{4}});
    EXPECT_EQ(record->fileStates.at("m/b.bin"), FileState{FileState::Partial{6}});
    EXPECT_EQ(record->fileStates.at("c.json"), FileState{FileState::Pending{}});
}

TEST_F(DownloadJobs, RefusedStartsReleaseTheScopeAndRegisterNothing) {
    struct Case {
        const char* name;
        std::function<void(DownloadJobs&)> arrange;
        std::string expected;
    };
    // The plan's files add up to 4 + 6 + 3 = 13 bytes, which is the need quoted when only 5 bytes
    // are available.
    const std::vector<Case> cases = {
        {"no space", [](DownloadJobs& t) { t.parts.storage->setAvailableBytes(5); }, "needs 13 bytes plus 8589934592"},
        {"failed save", [](DownloadJobs& t) { t.parts.store->failSaves = true; }, "could not persist job "},
        {"bookmark refused", [](DownloadJobs& t) { t.parts.storage->failBookmarkCreation(true); },
         "could not bookmark"},
        {"bad option", [](DownloadJobs& t) { t.options.maximumConcurrentFiles = 0; }, "maximumConcurrentFiles is 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reach the members through a reference to the fixture type. That compiles only
        // because the fixture declares them public; protected members are not reachable that way
        // from the derived test class.
        DownloadJobs& self = *this;
        // Undo the previous case first, so that each refusal has a single cause. The scope must be
        // new as well, because the refusal before it released the old one.
        parts.storage->setAvailableBytes(std::int64_t{1} << 50);
        parts.store->failSaves = false;
        parts.storage->failBookmarkCreation(false);
        options = DownloadOptions{};
        scope = makeTestScope(destination());
        c.arrange(self);
        // A start that wrongly succeeds fails here too, since "no error" contains none of the
        // expected texts.
        EXPECT_NE(errorTextOf([&] { startJob(); }).find(c.expected), std::string::npos);
        EXPECT_TRUE(scope->isReleased());
        EXPECT_TRUE(manager->jobs().empty());
        EXPECT_TRUE(parts.store->loadAll().empty());
    }
}

TEST_F(DownloadJobs, DestinationReplacedBetweenChecksIsRefused) {
    fs::create_directories(destination());
    fs::create_directories(folder.path() + "/elsewhere");
    // The callback swaps the still empty folder for a symbolic link to another one, so a check
    // made before it and a check made after it see different directories. The refusal names the
    // link's target, and nothing may be written there.
    manager = parts.makeManager([&] {
        fs::remove(destination());
        fs::create_directory_symlink(folder.path() + "/elsewhere", destination());
    });
    EXPECT_NE(errorTextOf([&] { startJob(); }).find("downloadDestination.root is " + folder.path() + "/elsewhere"),
              std::string::npos);
    EXPECT_TRUE(manager->jobs().empty());
    EXPECT_TRUE(fs::is_empty(folder.path() + "/elsewhere"));
}

TEST_F(DownloadJobs, SecondWriterIntoTheSameFolderIsRefused) {
    startJob();
    // A separate scope for the second start, so that the release checked below belongs to the
    // refused start and not to the job already running.
    scope = makeTestScope(destination());
    EXPECT_EQ(errorTextOf([&] { startJob(); }),
              "downloadDestination.root is " + destination() + "; allowed: a folder no other running job writes");
    EXPECT_TRUE(scope->isReleased());
    EXPECT_EQ(manager->jobs().size(), 1u);
}

TEST_F(DownloadJobs, PauseResumeCancelStateTable) {
    const DownloadJobID unknown = DownloadJobID::random();
    EXPECT_EQ(errorTextOf([&] { manager->pause(unknown); }), "no job " + unknown.text());
    EXPECT_EQ(errorTextOf([&] { manager->resume(unknown, nullptr); }), "no job " + unknown.text());
    EXPECT_EQ(errorTextOf([&] { manager->cancel(unknown, true); }), "no job " + unknown.text());

    const DownloadJobID job = startJob();
    EXPECT_EQ(errorTextOf([&] { manager->resume(job, nullptr); }), "job " + job.text() + " is not paused");
    pauseAndWait(job);
    EXPECT_EQ(runState(job), JobState::paused);
    // This is read right after the event, so the test relies on the record being saved before
    // "paused" is published.
    EXPECT_EQ(storedRunState(job), JobState::paused);
    EXPECT_TRUE(scope->isReleased()) << "a paused job holds no access";
    EXPECT_EQ(errorTextOf([&] { manager->pause(job); }), "no error") << "pausing a paused job changes nothing";

    auto stream = manager->events(job);
    manager->resume(job, nullptr);
    // eventsUntil also returns when the stream ends early, so the last kind has to be compared to
    // know that the awaited event really came.
    EXPECT_EQ(eventsUntil(stream, "resumed").back(), "resumed");
    EXPECT_EQ(runState(job), JobState::running);
    EXPECT_EQ(storedRunState(job), JobState::running);

    pauseAndWait(job);
    // Both files appear while the job is paused, so the cancel has to look at the disk to find
    // them: the part file to delete, and the complete one to record as Fetched{6}.
    writeTestFile(destination() + "/m/a.bin.corvane-part", 2);
    writeTestFile(destination() + "/m/b.bin", 6);
    auto ending = manager->events(job);
    manager->cancel(job, false);
    EXPECT_EQ(eventsUntil(ending, "cancelled").back(), "cancelled");
    EXPECT_FALSE(fs::exists(destination() + "/m/a.bin.corvane-part"));
    EXPECT_TRUE(fs::exists(destination() + "/m/b.bin")) << "only part files are discarded";
    EXPECT_EQ(storedRunState(job), JobState::cancelled);
    EXPECT_EQ(parts.store->load(job)->fileStates.at("m/b.bin"), FileState{FileState::Fetched{6}});
    EXPECT_EQ(errorTextOf([&] { manager->cancel(job, false); }), "no error");
    EXPECT_EQ(runState(job), JobState::cancelled);
}

TEST_F(DownloadJobs, ResumeBeforePausedWasRecordedIsRefused) {
    // The run ignores the pause request, which holds the job in the gap between asking for a pause
    // and reaching it.
    parts.run->honoursPause = false;
    const DownloadJobID job = startJob();
    manager->pause(job);
    EXPECT_EQ(errorTextOf([&] { manager->resume(job, nullptr); }), "job " + job.text() + " is not paused");
    EXPECT_EQ(runState(job), JobState::running);
    auto stream = manager->events(job);
    manager->cancel(job, true);
    EXPECT_EQ(eventsUntil(stream, "cancelled").back(), "cancelled") << "a running job is cancelled by its run";
}

TEST_F(DownloadJobs, ResumeRefusalsLeaveThePausedJobUnchanged) {
    const DownloadJobID job = startJob();
    pauseAndWait(job);
    const auto before = parts.store->load(job);

    auto released = makeTestScope(destination());
    // A scope that is already released gives no access, so the resume is refused.
    released->release();
    EXPECT_EQ(errorTextOf([&] { manager->resume(job, released); }),
              "access to '" + destination() + "' was lost mid-transfer");

    fs::create_directories(folder.path() + "/moved");
    // With no scope passed, resume opens the saved bookmark, which now leads to another folder.
    // The scope opened for that attempt must be released again when it is refused.
    parts.storage->moveBookmark(destination(), folder.path() + "/moved");
    EXPECT_EQ(errorTextOf([&] { manager->resume(job, nullptr); }),
              "access to '" + folder.path() + "/moved' was lost mid-transfer");
    EXPECT_TRUE(parts.storage->openedScopes().back()->isReleased());
    // Point the bookmark back at its own folder, so that the next refusal comes from the store
    // alone.
    parts.storage->moveBookmark(destination(), destination());

    parts.store->failSaves = true;
    auto passed = makeTestScope(destination());
    EXPECT_NE(errorTextOf([&] { manager->resume(job, passed); }).find("could not persist job " + job.text()),
              std::string::npos);
    EXPECT_TRUE(passed->isReleased());
    parts.store->failSaves = false;

    EXPECT_EQ(runState(job), JobState::paused);
    // Comparing the whole record also catches changes that the run state would not show.
    EXPECT_EQ(parts.store->load(job), before);
}

TEST_F(DownloadJobs, CancelWithoutAReachableDestinationFailsOnce) {
    const DownloadJobID job = startJob();
    pauseAndWait(job);
    // A paused job holds no scope, so discarding its part files means resolving the bookmark
    // again. When that fails, the cancel both throws and ends the job as failed.
    parts.storage->failBookmarkResolution(true);
    auto stream = manager->events(job);
    const std::string text = errorTextOf([&] { manager->cancel(job, false); });
    EXPECT_NE(text.find("could not reopen the destination to discard partial files: "), std::string::npos);
    EXPECT_EQ(eventsUntil(stream, "failed").back(), "failed");
    EXPECT_EQ(runState(job), JobState::failed);
    EXPECT_EQ(storedRunState(job), JobState::failed);
    // The job has already reached its terminal state, so finishing the cancellation now has
    // nothing to report.
    EXPECT_EQ(manager->finishCancellation(job, true), std::nullopt);
    auto late = manager->events(job);
    // "cancelled" never comes. The read stops because the stream ends after the terminal event,
    // which leaves "failed" as the last kind.
    const auto kinds = eventsUntil(late, "cancelled");
    EXPECT_EQ(kinds.back(), "failed") << "after its terminal event the job publishes nothing more";
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancelled"), 0);
}

TEST_F(DownloadJobs, ResumeRereadsStatesAndKeepsOnlyProvenFiles) {
    const DownloadJobID job = startJob();
    pauseAndWait(job);
    writeTestFile(destination() + "/m/a.bin", 4);
    writeTestFile(destination() + "/m/b.bin", 6);
    // Opens the file below the root whose identity was just read and copies its filesystem
    // identity. The leaf's descriptor is open at that point, so it is closed here by hand.
    const auto identityOf = [&](const std::string& path) {
        std::optional<ArtifactFilesystemIdentity> identity;
        const auto root = *readRootIdentity(destination());
        withAnchoredParent(path, destination(), root, false, [&](const AnchoredParent& parent) {
            const auto leaf = openArtifactLeaf(parent, false);
            identity = leaf->filesystem;
            ::close(leaf->descriptor);
        });
        return identity;
    };
    // Both files are marked verified, but only the first with the identity of the file on disk. On
    // resume that one keeps its state, while the other drops back to fetched.
    manager->setFileState(FileState{FileState::Verified{4, SystemTime{}, identityOf("m/a.bin")}}, "m/a.bin", job);
    manager->setFileState(FileState{FileState::Verified{6, SystemTime{}, std::nullopt}}, "m/b.bin", job);
    manager->resume(job, nullptr);
    const auto states = parts.store->load(job)->fileStates;
    EXPECT_TRUE(std::holds_alternative<FileState::Verified>(states.at("m/a.bin").value));
    EXPECT_EQ(states.at("m/b.bin"), FileState{FileState::Fetched{6}}) << "no identity: the digest is not proven";
}

TEST_F(DownloadJobs, FailedPersistDuringARunFailsTheJob) {
    const DownloadJobID job = startJob();
    // Set after the start, so the first record was saved and the save that fails is the one made
    // for the pause.
    parts.store->failSaves = true;
    auto stream = manager->events(job);
    manager->pause(job);
    EXPECT_EQ(eventsUntil(stream, "failed").back(), "failed");
    EXPECT_EQ(runState(job), JobState::failed);
    EXPECT_EQ(parts.store->load(job)->runState, JobState::running) << "the store keeps the last record it took";
}

TEST_F(DownloadJobs, ShutdownMidRunJoinsAndChangesNoRecord) {
    const DownloadJobID job = startJob();
    while (parts.run->started == 0) std::this_thread::yield();
    // Taken once the run has begun, so that the shutdown meets a live run and not one still
    // waiting for its thread.
    const auto before = parts.store->load(job);
    const int saves = parts.store->saves;
    manager->shutdown();
    // Checked with no wait, so shutdown must not return before the run has ended.
    EXPECT_EQ(parts.run->ended.load(), 1);
    EXPECT_EQ(parts.store->load(job), before);
    // The count also catches a save that rewrites the record with equal contents.
    EXPECT_EQ(parts.store->saves.load(), saves);
    EXPECT_THROW(manager->pause(job), DownloadError);

    // A second manager on the same store stands for the next launch. The record still says
    // running, and the job comes back paused.
    auto relaunched = parts.makeManager();
    const auto report = relaunched->restorePersistedJobs();
    EXPECT_EQ(report.restoredJobs, std::vector<DownloadJobID>{job});
    ASSERT_EQ(relaunched->jobs().size(), 1u);
    EXPECT_EQ(relaunched->jobs().front().state, JobState::paused);
}

}  // namespace
}  // namespace corvane
