// Restoring persisted jobs: each saved run state comes back stopped with its event, records that
// cannot be restored are reported verbatim in UUID order and left untouched, and a second restore
// changes nothing.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "downloads/testing/ManagerFixture.hpp"
#include "platform/testing/HostileFileTable.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Builds job records by hand, saves them to a store, restores them through a manager, and compares
// the report with the job list, the stored records and the events. The helper record() makes a
// record that matches a real folder in path, device and inode, so a test can spoil a single detail
// and see the refusal it causes. Records must be saved before the restore, which is when the
// manager reads them. The last test replaces the test store with the file-based one, because its
// subject is damaged files on disk.
class RestoreJobs : public ::testing::Test {
protected:
    // A record as a finished start would have saved it, for a folder that exists.
    DownloadJobState record(const std::string& name, std::optional<JobState> runState) {
        // The folder has to exist before its identity is read, as the device and inode below come
        // from it.
        const std::string path = folder.path() + "/" + name;
        fs::create_directories(path);
        const auto identity = *readRootIdentity(path);
        DownloadJobState state;
        state.job = DownloadJobID::random();
        state.plan = testDownloadPlan({{"m/a.bin", 4}});
        state.destinationPath = path;
        // In these tests a bookmark is simply the bytes of the path, which the test storage
        // resolves back to that folder unless moveBookmark redirects it.
        state.destinationBookmark = std::vector<std::uint8_t>(path.begin(), path.end());
        state.artifactRootPath = path;
        state.artifactRootDevice = identity.device;
        state.artifactRootInode = identity.inode;
        state.runState = runState;
        // A fixed time keeps the record independent of the clock.
        state.createdAt = SystemTime{} + std::chrono::hours(1000);
        state.updatedAt = state.createdAt;
        return state;
    }
    // Gives an empty string when the stream has no event, which matches none of the expected
    // kinds.
    std::string lastEvent(const DownloadJobID& job) {
        auto stream = manager->events(job);
        std::string last;
        // Restored jobs hold one event; a paused one does not end its stream, so read just one.
        if (const auto event = stream.next()) last = eventKind(*event);
        return last;
    }

    TemporaryFolder folder{"corvane-restore-"};
    ManagerParts parts;
    // Made while the store is still empty: the tests save their records afterwards, and
    // restorePersistedJobs picks them up.
    std::unique_ptr<DownloadManager> manager = parts.makeManager();
};

TEST_F(RestoreJobs, SavedStatesComeBackStoppedWithTheirEvent) {
    struct Case {
        std::optional<JobState> saved;
        JobState restored;
        const char* event;
    };
    // Failed and cancelled keep their state. The others come back paused, including a job saved as
    // finished and one with no run state at all.
    const std::vector<Case> cases = {
        {JobState::running, JobState::paused, "paused"},   {JobState::finished, JobState::paused, "paused"},
        {JobState::verifying, JobState::paused, "paused"}, {std::nullopt, JobState::paused, "paused"},
        {JobState::failed, JobState::failed, "failed"},    {JobState::cancelled, JobState::cancelled, "cancelled"}};
    std::vector<DownloadJobID> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets a folder of its own, "f0" to "f5", so no two jobs share a destination.
        const auto state = record("f" + std::to_string(i), cases[i].saved);
        parts.store->save(state);
        ids.push_back(state.job);
    }
    const auto report = manager->restorePersistedJobs();
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.restoredJobs.size(), cases.size());
    // The job IDs are random, so the order in which the records were saved says nothing about the
    // order expected here.
    EXPECT_TRUE(std::is_sorted(report.restoredJobs.begin(), report.restoredJobs.end(),
                               [](const auto& a, const auto& b) { return a.text() < b.text(); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The restored state must reach the store as well, not just the manager's memory: a record
        // saved as running now reads paused.
        EXPECT_EQ(parts.store->load(ids[i])->runState, cases[i].restored);
        EXPECT_EQ(lastEvent(ids[i]), cases[i].event);
    }
    // One case in the table ends as failed, so this search finds exactly that job.
    const auto failed = std::find_if(
        ids.begin(), ids.end(), [&](const auto& id) { return parts.store->load(id)->runState == JobState::failed; });
    auto stream = manager->events(*failed);
    const auto event = stream.next();
    ASSERT_TRUE(event);
    const auto& failure = std::get<DownloadEvent::Failed>(event->value);
    EXPECT_EQ(std::string(failure.error.what()),
              "'" + parts.store->load(*failed)->destinationPath +
                  "' was interrupted at byte 0: restored persisted job was already failed");

    const auto again = manager->restorePersistedJobs();
    EXPECT_EQ(again.restoredJobs, report.restoredJobs) << "a second restore lists every held job untouched";
}

TEST_F(RestoreJobs, UnrestorableRecordsAreReportedVerbatimInUUIDOrder) {
    auto noBookmark = record("a", JobState::running);
    // Without a bookmark there is nothing to reopen the folder with, even though the path is still
    // in the record.
    noBookmark.destinationBookmark.reset();
    auto moved = record("b", JobState::running);
    fs::create_directories(folder.path() + "/b-moved");
    // The bookmark resolves, but to a different folder than the recorded path, and the restore
    // must not follow it there.
    parts.storage->moveBookmark(moved.destinationPath, folder.path() + "/b-moved");
    auto noIdentity = record("c", JobState::paused);
    // The path and device are still present; one missing part of the identity is enough for a
    // refusal.
    noIdentity.artifactRootInode.reset();
    auto recreated = record("d", JobState::paused);
    // Renaming keeps the old directory alive, so the new one at the same path cannot be given its
    // inode number. Deleting it instead could let the number be reused, and the two would then
    // look the same.
    fs::rename(recreated.destinationPath, recreated.destinationPath + "-old");
    fs::create_directories(recreated.destinationPath);
    auto badOptions = record("e", JobState::paused);
    // The record itself is readable and its folder matches; only this option value is refused, so
    // saved options are checked again on restore.
    badOptions.options.chunkBytes = 5;
    const std::vector<DownloadJobState> records = {noBookmark, moved, noIdentity, recreated, badOptions};
    for (const auto& r : records) parts.store->save(r);
    // Counted after the five saves above, so any difference later comes from the restore.
    const int saves = parts.store->saves;

    const auto report = manager->restorePersistedJobs();
    EXPECT_TRUE(report.restoredJobs.empty());
    ASSERT_EQ(report.failures.size(), records.size());
    EXPECT_TRUE(std::is_sorted(report.failures.begin(), report.failures.end(),
                               [](const auto& a, const auto& b) { return a.job.text() < b.job.text(); }));
    // Finds the failure by job ID and checks its path on the way. A job that is absent gives "not
    // reported", which makes the failed comparison readable.
    const auto reasonOf = [&](const DownloadJobState& r) {
        for (const auto& f : report.failures) {
            if (f.job == r.job) {
                EXPECT_EQ(f.destinationPath, r.destinationPath);
                return f.reason;
            }
        }
        return std::string("not reported");
    };
    EXPECT_EQ(reasonOf(noBookmark), "the saved destination bookmark could not be resolved: job " +
                                        noBookmark.job.text() + " has no saved destination bookmark");
    EXPECT_EQ(reasonOf(moved), "the saved destination bookmark could not be resolved: job " + moved.job.text() +
                                   " recorded '" + moved.destinationPath + "' but its bookmark resolved to '" +
                                   folder.path() + "/b-moved'");
    EXPECT_EQ(reasonOf(noIdentity),
              "downloadDestination.identity is missing; allowed: the physical root path, device and inode saved when "
              "the job started");
    EXPECT_EQ(reasonOf(recreated), "downloadDestination.root is " + recreated.destinationPath +
                                       "; allowed: the directory object registered for this job");
    EXPECT_NE(reasonOf(badOptions).find("chunkBytes is 5"), std::string::npos);
    EXPECT_EQ(parts.store->saves.load(), saves) << "records that fail are left as they are";
    EXPECT_TRUE(manager->jobs().empty());
    // Some of these records get as far as opening a scope before they are refused, and a refused
    // record must not keep that access.
    for (const auto& scope : parts.storage->openedScopes()) EXPECT_TRUE(scope->isReleased());
}

TEST_F(RestoreJobs, StoreFailures) {
    const auto state = record("a", JobState::running);
    parts.store->save(state);
    // The record is already stored when saving is switched off. The restore then fails at writing
    // back the paused state, which is reported for that one job and leaves the record saying
    // running.
    parts.store->failSaves = true;
    const auto report = manager->restorePersistedJobs();
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].reason,
              "could not persist job " + state.job.text() + ": the test store refuses to save");
    EXPECT_EQ(parts.store->load(state.job), state);
    // When the store cannot even list its records there is no job to report the failure for, so
    // the whole call throws.
    parts.store->failListing = true;
    EXPECT_THROW(manager->restorePersistedJobs(), std::runtime_error);
    EXPECT_TRUE(manager->jobs().empty());
}

TEST_F(RestoreJobs, RestoredPausedJobResumesThroughItsBookmark) {
    const auto state = record("a", JobState::running);
    parts.store->save(state);
    manager->restorePersistedJobs();
    // The restored job's "paused" event is still waiting in this stream. Reading up to "resumed"
    // consumes it, so the "paused" awaited at the end can only come from the new pause.
    auto stream = manager->events(state.job);
    // No scope is passed, so access to the folder has to come from the bookmark in the record.
    manager->resume(state.job, nullptr);
    EXPECT_EQ(eventsUntil(stream, "resumed").back(), "resumed");
    EXPECT_EQ(parts.store->load(state.job)->runState, JobState::running);
    manager->pause(state.job);
    EXPECT_EQ(eventsUntil(stream, "paused").back(), "paused");
}

// Each kind of bad record a jobs folder can hold, beside two good jobs: restore brings the good
// ones back, names every bad file in its per-record failures, and moves each aside (never
// deleting it), so the next restore is clean.
TEST_F(RestoreJobs, BadRecordFilesNeverBlockTheGoodOnes) {
    const std::string jobs = folder.path() + "/DownloadJobs";
    // Shared, because the same store serves both managers in this test and is also written to
    // directly.
    auto fileStore = std::make_shared<FileDownloadStateStore>(jobs);
    DownloadManagerServices services;
    services.storage = parts.storage;
    services.stateStore = fileStore;
    services.run = parts.run->function();
    auto relaunched = std::make_unique<DownloadManager>(std::move(services));

    const auto first = record("good-1", JobState::running);
    const auto second = record("good-2", JobState::paused);
    fileStore->save(first);
    fileStore->save(second);
    // The first 101 characters stop before the document is closed, so it cannot parse as JSON.
    const std::string truncated = jobStateDocumentText(first).substr(0, 101);
    const std::string badJob = DownloadJobID::random().text();
    struct BadRecord {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* reason;  // a piece of the failure's reason
    };
    // These two must stay first: the loop over the report checks the reason text just for indexes
    // 0 and 1.
    std::vector<BadRecord> bad = {
        {"truncated.json", [&](const std::string& p) { writeHostileFile(p, truncated); }, "not valid JSON"},
        {"mistyped.json", [&](const std::string& p) { writeHostileFile(p, "{\"job\": 7}"); }, "$.job"},
    };
    // The cases are built for the store's own size limit, so they follow it if the limit changes.
    for (const HostileFileCase& c : hostileFileCases(FileDownloadStateStore::recordFileCap.maximumBytes)) {
        bad.push_back({nullptr, c.make, ""});
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        // Cases without a name are numbered by their position; the first one after the two named
        // ones becomes "hostile-2.json".
        const std::string name = bad[i].name ? std::string(bad[i].name) : "hostile-" + std::to_string(i) + ".json";
        bad[i].make(jobs + "/" + name);
        names.push_back(name);
    }
    // A bad record named like a job names that job.
    writeHostileFile(jobs + "/" + badJob + ".json", "[");
    // Added to names but not to bad, so names is one longer and its last index must not be used on
    // bad.
    names.push_back(badJob + ".json");

    const auto report = relaunched->restorePersistedJobs();
    std::vector<DownloadJobID> good{first.job, second.job};
    std::sort(good.begin(), good.end(), [](const auto& a, const auto& b) { return a.text() < b.text(); });
    EXPECT_EQ(report.restoredJobs, good);
    ASSERT_EQ(report.failures.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // Matched by file name, since a damaged record may hold no usable job ID.
        const auto failure = std::find_if(report.failures.begin(), report.failures.end(),
                                          [&](const auto& f) { return f.recordFile == names[i]; });
        ASSERT_NE(failure, report.failures.end());
        EXPECT_NE(failure->reason.find("\"" + names[i] + "\""), std::string::npos) << failure->reason;
        EXPECT_NE(failure->reason.find("kept as \"" + names[i] + ".unreadable\""), std::string::npos)
            << failure->reason;
        if (i < 2) {
            EXPECT_NE(failure->reason.find(bad[i].reason), std::string::npos) << failure->reason;
        }
        // Kept aside, not deleted (a link stays a link, a FIFO a FIFO).
        std::error_code error;
        // symlink_status looks at the entry itself, so a link counts as kept even when its target
        // does not exist.
        EXPECT_TRUE(fs::exists(fs::symlink_status(jobs + "/" + names[i] + ".unreadable", error)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(jobs + "/" + names[i], error)));
        if (names[i] == badJob + ".json") {
            // The content "[" holds no ID, so the job can only have been taken from the file name.
            EXPECT_EQ(failure->job.text(), badJob);
        }
    }

    // Every bad record is out of the way: a second launch restores the same jobs with no failure.
    DownloadManagerServices again;
    // The first services object was moved into the first manager, so a new one is filled in with
    // the same store.
    again.storage = parts.storage;
    again.stateStore = fileStore;
    again.run = parts.run->function();
    // The first manager is destroyed before the next one works on the same folder, as it would be
    // between two launches.
    relaunched.reset();
    // This manager lives only until the end of the statement; the report is kept in its own
    // variable and outlasts it.
    const auto secondReport = std::make_unique<DownloadManager>(std::move(again))->restorePersistedJobs();
    EXPECT_EQ(secondReport.restoredJobs, good);
    EXPECT_TRUE(secondReport.failures.empty());
}

}  // namespace
}  // namespace corvane
