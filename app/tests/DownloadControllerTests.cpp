/*
 * Drives a DownloadController through making, restoring, starting, pausing, resuming, cancelling
 * and verifying, with a scripted manager standing in for the download service. A test installs
 * handlers such as onMakePlan or onStart, calls an operation, and passes the returned task to the
 * harness's finish before it reads state, errors and job identity. The manager counts its calls by
 * name, so a test can also prove that a request was not made. Where the order of two operations
 * matters, a ScriptedGate holds a manager call in progress while the test delivers an event or
 * makes a second request. Handlers mostly capture locals by reference, so their tasks have to be
 * finished inside the test that owns those locals.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/testing/DownloadControllerHarness.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

using testing::DownloadControllerHarness;
using testing::ScriptedGate;

// Builds the summary half of a saved transfer. Job, model and total come from the saved state, so
// the two halves given to restoring agree and the state is the one thing a caller varies. The
// progress is fixed at 100 verified bytes and one verified file, which makes a restored snapshot
// distinguishable from one built from the plan alone.
DownloadJobSummary downloadControllerSummary(const DownloadJobState& saved, JobState state) {
    DownloadJobSummary summary;
    summary.job = saved.job;
    summary.model = saved.plan.model;
    summary.state = state;
    summary.progress.planTotalBytes = saved.plan.totalBytes();
    summary.progress.verifiedBytes = 100;
    summary.progress.filesVerified = 1;
    return summary;
}

// Sets the baseline for the other tests: no job, no plan and not engaged. Engagement does not wait
// for a job, since a start that fails while planning already leaves the controller engaged.
TEST(DownloadControllerMaking, ANewControllerIsNotEngaged) {
    DownloadControllerHarness harness;
    auto controller = harness.make();
    EXPECT_EQ(controller->state(), DownloadState{DownloadState::NotStarted{}});
    EXPECT_FALSE(controller->isEngaged());
    EXPECT_FALSE(controller->jobID());
    EXPECT_FALSE(controller->plan());
    EXPECT_FALSE(controller->catalogEntryIsStale());
    EXPECT_FALSE(controller->isRepairing());
    EXPECT_EQ(controller->model, ModelID{"test-model"});
}

// A restored controller follows no event stream, so states that describe work in progress, such as
// running or verifying, come back as paused. Even a finished summary is restored as paused rather
// than ready. Failed and cancelled keep their own meaning, and failed gets a fixed explanation
// because the summary built here carries no error.
TEST(DownloadControllerMaking, RestoreByEverySummaryState) {
    DownloadControllerHarness harness;
    DownloadJobState saved;
    saved.job = DownloadJobID{Uuid::random()};
    saved.plan = harness.plan;
    saved.destinationPath = harness.folder.path();
    // The two times differ from each other and from the harness clock, so swapping them or
    // stamping the current time during a restore would show up below.
    saved.createdAt = harness.clock - std::chrono::hours(2);
    saved.updatedAt = harness.clock - std::chrono::hours(1);
    // The snapshot depends on the progress and the plan, not on the job state, so the one built
    // here from a paused summary is the right expectation for the other states too.
    const ProgressSnapshot snapshot =
        ProgressSnapshot::make(downloadControllerSummary(saved, JobState::paused).progress, saved.plan);
    const struct {
        JobState summaryState;
        DownloadState expected;
    } cases[] = {
        {JobState::planned, {DownloadState::Paused{snapshot}}},
        {JobState::running, {DownloadState::Paused{snapshot}}},
        {JobState::paused, {DownloadState::Paused{snapshot}}},
        {JobState::verifying, {DownloadState::Paused{snapshot}}},
        {JobState::finished, {DownloadState::Paused{snapshot}}},
        {JobState::failed, DownloadState::failedUnavailable(
                               "the saved transfer had already failed; continue with the files kept on disk")},
        {JobState::cancelled, {DownloadState::Cancelled{snapshot}}},
    };
    // The cases share one manager and one saved job but get a controller of their own, so no state
    // carries over from one row to the next.
    for (const auto& c : cases) {
        auto controller =
            DownloadController::restoring(DownloadControllerHarness::testEntry(), harness.manager, saved,
                                          downloadControllerSummary(saved, c.summaryState), harness.environment());
        EXPECT_EQ(controller->state(), c.expected) << rawName(c.summaryState);
        EXPECT_EQ(controller->jobID(), saved.job);
        EXPECT_EQ(controller->plan(), saved.plan);
        EXPECT_EQ(controller->destinationPath(), saved.destinationPath);
        EXPECT_EQ(controller->volumeName(), "TestVolume");
        EXPECT_EQ(controller->createdAt(), saved.createdAt);
        EXPECT_EQ(controller->updatedAt(), saved.updatedAt);
        EXPECT_FALSE(controller->eventTask());
        EXPECT_TRUE(controller->isEngaged());
    }
    // Checked after the loop so that it covers all the restored controllers together: restoring
    // must not subscribe to events for any of them.
    EXPECT_EQ(harness.manager->calls("events"), 0);
}

// The rule depends on whether a job exists. Without one, a new entry simply replaces the old. With
// one, the entry the job was started from is kept and the stale flag tells whether the catalog has
// moved away from it.
TEST(DownloadControllerMaking, CatalogUpdates) {
    DownloadControllerHarness harness;
    auto fresh = harness.make();
    // An entry that has vanished from the catalog marks the controller stale but does not erase
    // the entry it holds, so there is still something to show.
    fresh->applyCatalogEntry(std::nullopt);
    EXPECT_TRUE(fresh->catalogEntryIsStale());
    EXPECT_EQ(fresh->entry(), DownloadControllerHarness::testEntry());
    CatalogEntry renamed = DownloadControllerHarness::testEntry();
    renamed.descriptor.displayName = "Renamed";
    fresh->applyCatalogEntry(renamed);
    EXPECT_FALSE(fresh->catalogEntryIsStale());
    EXPECT_EQ(fresh->entry(), renamed);  // nothing planned: the entry is replaced

    // With a job, a change to the terms alone does not count as stale, while a changed descriptor
    // does. The flag is worked out again on each update, so applying the original entry clears it.
    auto withJob = harness.started();
    CatalogEntry newTerms = DownloadControllerHarness::testEntry();
    newTerms.terms.computeSecondsPerToken = 3;
    withJob->applyCatalogEntry(newTerms);
    EXPECT_FALSE(withJob->catalogEntryIsStale());
    EXPECT_EQ(withJob->entry(), DownloadControllerHarness::testEntry());  // kept
    withJob->applyCatalogEntry(renamed);
    EXPECT_TRUE(withJob->catalogEntryIsStale());
    withJob->applyCatalogEntry(DownloadControllerHarness::testEntry());
    EXPECT_FALSE(withJob->catalogEntryIsStale());
}

// Observers are told about a state when it differs from the current one. Equality includes the
// rate, so two otherwise equal Active states with rates of 0 and 5 would count as different.
TEST(DownloadControllerObservation, SameStateTwiceNotifiesOnceAndARateChangeNotifies) {
    DownloadControllerHarness harness;
    auto controller = harness.make();
    // Counts are compared with this starting value because making the controller may itself have
    // notified.
    const std::uint64_t before = controller->observation().notificationCount();
    ProgressSnapshot snapshot;
    controller->setState(DownloadState{DownloadState::Active{snapshot}});
    controller->setState(DownloadState{DownloadState::Active{snapshot}});
    EXPECT_EQ(controller->observation().notificationCount(), before + 1);
    // Changing nothing but the rate must still notify, or a displayed speed would stay frozen
    // while the other figures hold still. The count goes from one above the start to two.
    snapshot.bytesPerSecond = 5;
    controller->setState(DownloadState{DownloadState::Active{snapshot}});
    EXPECT_EQ(controller->observation().notificationCount(), before + 2);
    // Both callbacks are empty, yet the count rises by two. Callbacks are not compared for
    // equality, so setting one cannot be skipped as unchanged the way a state can.
    controller->setOnJobRegistered({});
    controller->setOnJobRegistered({});
    EXPECT_EQ(controller->observation().notificationCount(), before + 4);  // callbacks always notify
}

// Planning comes before any work on disk. When it throws, the controller has to answer the caller,
// show the message, and give up the folder access it was handed, all without leaving a folder
// behind.
TEST(DownloadControllerStart, AnUnresolvablePlanFailsReleasesTheScopeAndCreatesNothing) {
    DownloadControllerHarness harness;
    harness.manager->onMakePlan = [](const ModelDescriptor&) -> DownloadPlan {
        throw std::runtime_error("hub unreachable");
    };
    auto controller = harness.make();
    // An optional tells a callback that never ran from one that answered false.
    std::optional<bool> accepted;
    // The test keeps its own reference to the scope, so the release seen below is an explicit one
    // by the controller and not the effect of the last reference going away.
    auto scope =
        std::make_shared<StorageScope>(harness.folder.path(), std::make_shared<SystemSecurityScopedURLCoding>());
    ASSERT_TRUE(harness.finish(controller->start(harness.folder.path(), scope, {}, [&](bool ok) { accepted = ok; })));
    EXPECT_EQ(accepted, false);
    EXPECT_EQ(controller->state(), DownloadState::failedUnavailable("hub unreachable"));
    EXPECT_EQ(controller->operationError(), "hub unreachable");
    EXPECT_TRUE(scope->isReleased());
    // The model folder must not be made until the plan is known, so a failed plan leaves the
    // chosen folder as it was.
    EXPECT_TRUE(std::filesystem::is_empty(harness.folder.path()));
    EXPECT_TRUE(controller->isEngaged());
}

// Follows a successful start from end to end: plan, folder, service call, registration, and then
// the event loop. The state stays at AwaitingDestination afterwards, because it is the job's
// events that move it on.
TEST(DownloadControllerStart, MakesTheModelFolderRegistersOneJobAndWaitsForEvents) {
    DownloadControllerHarness harness;
    const DownloadJobID job{Uuid::random()};
    std::optional<DownloadDestination> destination;
    harness.manager->onMakePlan = [&](const ModelDescriptor&) { return harness.plan; };
    // The destination is copied out of the handler so that the folder given to the service can be
    // compared with the one the controller reports. The two have to be the same path.
    harness.manager->onStart = [&](const DownloadPlan&, const DownloadDestination& d, const DownloadOptions&) {
        destination = d;
        return job;
    };
    auto controller = harness.make();
    int registered = 0;
    // The identity is checked inside the callback and the calls are counted outside it, so both a
    // wrong job and a repeated registration fail the test.
    controller->setOnJobRegistered([&](const DownloadJobID& id) {
        EXPECT_EQ(id, job);
        ++registered;
    });
    std::optional<bool> accepted;
    ASSERT_TRUE(harness.finish(controller->start(harness.folder.path(), nullptr, {}, [&](bool ok) { accepted = ok; })));
    const std::string modelFolder = harness.folder.path() + "/name";
    EXPECT_EQ(accepted, true);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(controller->jobID(), job);
    EXPECT_EQ(controller->destinationPath(), modelFolder);
    EXPECT_EQ(destination->directory, modelFolder);
    EXPECT_EQ(controller->state(), DownloadState{DownloadState::AwaitingDestination{}});
    // Both times come from the one start, so they are equal until a later event moves updatedAt.
    EXPECT_EQ(controller->createdAt(), controller->updatedAt());
    // lstat does not follow symbolic links, so a link that points to a directory would not satisfy
    // the directory check below.
    struct stat facts {};
    ASSERT_EQ(::lstat(modelFolder.c_str(), &facts), 0);
    EXPECT_TRUE(S_ISDIR(facts.st_mode));
    EXPECT_EQ(facts.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(::umask(0))));
    EXPECT_TRUE(controller->eventTask());
}

// A directory that already has the repository's name is taken over as it is. The path must not
// become a nested name/name or get a suffix, or files already kept there would not be found again.
TEST(DownloadControllerStart, AFolderNamedForTheRepositoryIsTheModelFolder) {
    DownloadControllerHarness harness;
    std::filesystem::create_directory(harness.folder.path() + "/name");
    auto controller = harness.started();
    EXPECT_EQ(controller->destinationPath(), harness.folder.path() + "/name");
}

// A refusal before the service is asked is reported through operationError and a false answer. The
// state is left at AwaitingDestination and not Failed, so the user can pick another folder.
TEST(DownloadControllerStart, RefusalsLeaveTheStateAndCreateNothing) {
    DownloadControllerHarness harness;
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before start looks at the path. A regular file in the folder's place is a
        // refusal, unlike the directory in the test above.
        std::ofstream(harness.folder.path() + "/name") << "something else";
        harness.manager->onMakePlan = [&](const ModelDescriptor&) { return harness.plan; };
        auto controller = harness.make();
        std::optional<bool> accepted;
        harness.finish(controller->start(harness.folder.path(), nullptr, {}, [&](bool ok) { accepted = ok; }));
        EXPECT_EQ(accepted, false);
        ASSERT_TRUE(controller->operationError());
        EXPECT_NE(controller->operationError()->find("already exists"), std::string::npos)
            << *controller->operationError();
        EXPECT_EQ(controller->state(), DownloadState{DownloadState::AwaitingDestination{}});
        // The conflict is found before the service is asked, so no job exists that would have to
        // be undone.
        EXPECT_EQ(harness.manager->calls("start"), 0);
    }
    {
        // An ID without a slash gives no folder name. The regular file from the first block is
        // still in place, yet the error is about the repository, so the name is checked before the
        // path is.
        DownloadPlan badRepository = harness.plan;
        badRepository.repo.repoID = "no-slash";
        harness.manager->onMakePlan = [&](const ModelDescriptor&) { return badRepository; };
        auto controller = harness.make();
        harness.finish(controller->start(harness.folder.path(), nullptr, {}));
        EXPECT_EQ(controller->operationError(), "no-slash is not a repository name Corvane can turn into a folder.");
    }
}

// By the time the service refuses, the model folder has been made, and it stays. The typed error
// is kept in lastError, while the Failed state carries the same text wrapped in a storage error.
// Lack of space is a failure here, although the same kind of error arriving later as an event
// gives an interrupted state.
TEST(DownloadControllerStart, AServiceRefusalKeepsTheFolderAndFailsWithTheDescription) {
    DownloadControllerHarness harness;
    const DownloadError refusal(DownloadError::InsufficientFreeSpace{100, 8, 10, std::nullopt});
    harness.manager->onMakePlan = [&](const ModelDescriptor&) { return harness.plan; };
    // The return type is spelled out because a body that does nothing but throw would be deduced
    // as returning void, which does not fit a handler that yields a job ID.
    harness.manager->onStart = [&](const DownloadPlan&, const DownloadDestination&,
                                   const DownloadOptions&) -> DownloadJobID { throw refusal; };
    auto controller = harness.make();
    harness.finish(controller->start(harness.folder.path(), nullptr, {}));
    EXPECT_EQ(controller->lastError(), refusal);
    EXPECT_EQ(controller->operationError(), std::string(refusal.what()));
    EXPECT_EQ(controller->state(),
              DownloadState{DownloadState::Failed{StorageCoreError::invalidArgument(refusal.what())}});
    EXPECT_EQ(controller->destinationPath(), harness.folder.path() + "/name");
    EXPECT_TRUE(std::filesystem::is_directory(harness.folder.path() + "/name"));
}

// A second start made while the first is still planning must be turned away at once and must not
// queue up, or one controller could end up with two jobs in one folder.
TEST(DownloadControllerStart, TwoQuickStartsRegisterOneJob) {
    DownloadControllerHarness harness;
    ScriptedGate gate;
    // The gate holds the first start inside planning, when no job ID exists yet. The second start
    // therefore has to be refused because a start is under way, not because a job is present.
    harness.manager->onMakePlan = [&](const ModelDescriptor&) {
        gate.waitOpen();
        return harness.plan;
    };
    harness.manager->onStart = [](const DownloadPlan&, const DownloadDestination&, const DownloadOptions&) {
        return DownloadJobID{Uuid::random()};
    };
    auto controller = harness.make();
    std::vector<bool> answers;
    auto first = controller->start(harness.folder.path(), nullptr, {}, [&](bool ok) { answers.push_back(ok); });
    // The drain lets the first start get going, and waiting for the waiter proves that it has
    // reached the gate. Without both, the second call could arrive first and the order of the
    // answers would be a matter of chance.
    harness.main.drain();
    gate.waitForWaiter();
    auto second = controller->start(harness.folder.path(), nullptr, {}, [&](bool ok) { answers.push_back(ok); });
    // The second start has to finish while the gate is still closed. That is what puts its false
    // ahead of the first start's true in the answers.
    harness.finish(second);
    gate.open();
    harness.finish(first);
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(harness.manager->calls("start"), 1);
    // A start on a controller that has its job returns at once.
    harness.finish(controller->start(harness.folder.path(), nullptr, {}));
    EXPECT_EQ(harness.manager->calls("start"), 1);
    // One plan request across three starts shows that both refused calls were stopped before
    // planning and not merely before the service was asked.
    EXPECT_EQ(harness.manager->calls("makePlan"), 1);
}

// Without a job ID there is nothing to name to the service, so these operations must be silent: no
// call, no state change, and no notification that would make observers redraw.
TEST(DownloadControllerOperationsWithoutJob, ChangeNothingAndCallNothing) {
    DownloadControllerHarness harness;
    auto controller = harness.make();
    const std::uint64_t before = controller->observation().notificationCount();
    harness.finish(controller->pause());
    harness.finish(controller->resume());
    harness.finish(controller->cancel());
    controller->startVerification(VerificationDepth::digestPayload);
    // startVerification is used here without a task to wait on, so settling gives any work it
    // might have queued a chance to run before the counts are read.
    harness.settle();
    EXPECT_EQ(controller->observation().notificationCount(), before);
    EXPECT_EQ(harness.manager->calls("pause") + harness.manager->calls("resume") + harness.manager->calls("cancel") +
                  harness.manager->calls("verify"),
              0);
}

// The two operations report differently: a failed pause sets operationError alone, while a failed
// resume sets lastError as well. Pause therefore runs first, while lastError is still empty and
// can show that it was left alone.
TEST(DownloadControllerOperations, PauseAndResumeFailuresReachOperationError) {
    DownloadControllerHarness harness;
    auto controller = harness.started();
    const DownloadError unknown(DownloadError::UnknownJob{*controller->jobID()});
    harness.manager->onPause = [&](const DownloadJobID&) { throw unknown; };
    harness.finish(controller->pause());
    EXPECT_EQ(controller->operationError(), std::string(unknown.what()));
    EXPECT_FALSE(controller->lastError());  // pause leaves lastError alone
    // The same refusal makes resume go on as a new job when the transfer was interrupted or
    // failed. This job was merely started and has not ended, so the refusal is shown as an error
    // instead.
    const DownloadError notPaused(DownloadError::JobNotPaused{*controller->jobID()});
    harness.manager->onResume = [&](const DownloadJobID&) { throw notPaused; };
    harness.finish(controller->resume());
    EXPECT_EQ(controller->lastError(), notPaused);
    EXPECT_EQ(controller->operationError(), std::string(notPaused.what()));
}

// Covers a cancel request that is overtaken by a failure event. The event puts the controller in
// the failed state first, but the cancellation the user asked for completes later and has the last
// word.
TEST(DownloadControllerOperations, CancelCompletingAfterAFailedEventEndsCancelled) {
    DownloadControllerHarness harness;
    auto controller = harness.started();
    ScriptedGate gate;
    // A plain cancel() must ask for partial files to be kept. The gate then holds the request open
    // until the failure event has been applied.
    harness.manager->onCancel = [&](const DownloadJobID&, bool keepPartials) {
        EXPECT_TRUE(keepPartials);
        gate.waitOpen();
    };
    // These handlers are in place before the failure event because a stopped state starts
    // reconciliation. The lookup by job answers with nothing, so the kept files have to come from
    // the lookup by plan.
    harness.manager->onKeptFilesByJob = [](const DownloadJobID&) { return std::optional<KeptFiles>(); };
    harness.manager->onKeptFilesByPlan = [&](const DownloadPlan& plan, const std::string&) {
        return KeptFiles::nothingKept({KeptFiles::Destination::Present{}}, plan);
    };
    auto cancel = controller->cancel();
    harness.main.drain();
    gate.waitForWaiter();
    harness.deliver(*controller, DownloadEvent{DownloadEvent::Failed{
                                     DownloadError(DownloadError::DigestUnavailable{"x"}), harness.progress(100, 1)}});
    EXPECT_TRUE(std::holds_alternative<DownloadState::Failed>(controller->state().value));
    gate.open();
    harness.finish(cancel);
    // The snapshot is the one made from the plan alone. The 100 bytes reported with the failure
    // are gone, since the failed state in between holds an error and no progress.
    EXPECT_EQ(controller->state(),
              (DownloadState{DownloadState::Cancelled{ProgressSnapshot::make(std::nullopt, harness.plan)}}));
    harness.finish(controller->reconciliationTask());
    EXPECT_TRUE(controller->keptFiles());
}

// A kept-files answer describes a transfer that has stopped. If the transfer becomes active while
// the question is open, the answer is out of date and must not be stored.
TEST(DownloadControllerOperations, AStaleKeptFilesAnswerIsDropped) {
    DownloadControllerHarness harness;
    auto controller = harness.started();
    harness.deliver(*controller, DownloadEvent{DownloadEvent::Cancelled{harness.progress(0, 0)}});
    // The cancelled event starts a reconciliation of its own. It is finished before the gated
    // handler goes in, so that the request caught at the gate is the refresh below.
    harness.finish(controller->reconciliationTask());
    ScriptedGate gate;
    harness.manager->onKeptFilesByJob = [&](const DownloadJobID&) {
        gate.waitOpen();
        return std::optional<KeptFiles>(KeptFiles::nothingKept({KeptFiles::Destination::Missing{}}, harness.plan));
    };
    auto refresh = controller->refreshKeptFiles();
    harness.main.drain();
    gate.waitForWaiter();
    // The state is changed while the request is known to be waiting. Changing it before the
    // request would test the early return at the end instead, and after opening the gate it would
    // be a race.
    controller->setState(DownloadState{DownloadState::Active{}});
    gate.open();
    harness.finish(refresh);
    EXPECT_FALSE(controller->keptFiles());

    harness.finish(controller->refreshKeptFiles());  // while active: cleared, nothing asked
    EXPECT_FALSE(controller->keptFiles());
}

// Resume first asks the service to resume the old job. If the service says that job is not paused
// and the transfer was interrupted or had failed, the controller starts a new job with the same
// plan, options and folder, so that files on disk can be used. A cancelled transfer is not revived
// this way, and a paused one keeps its job.
TEST(DownloadControllerOperations, ResumeOfATransferTheServiceEndedGoesOnAsANewJobOverTheSameFolder) {
    DownloadOptions chosen;
    chosen.chunkBytes = 2'097'152;
    // How the controller comes to hold a job: started (then cut off by the network) or restored.
    enum class Origin { cutOff, restoredFailed, restoredCancelled, restoredPaused };
    const struct {
        const char* name;
        Origin origin;
        bool continues;
    } cases[] = {
        {"a transfer cut off by the network", Origin::cutOff, true},
        {"a transfer restored as failed", Origin::restoredFailed, true},
        {"a cancelled transfer is not restarted", Origin::restoredCancelled, false},
        {"a paused transfer resumes its own job", Origin::restoredPaused, false},
    };
    for (const auto& c : cases) {
        // The checks below mostly carry no case name, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        DownloadControllerHarness harness;
        const DownloadJobID first{Uuid::random()};
        const DownloadJobID second{Uuid::random()};
        std::shared_ptr<DownloadController> controller;
        if (c.origin == Origin::cutOff) {
            harness.manager->onMakePlan = [&](const ModelDescriptor&) { return harness.plan; };
            harness.manager->onStart = [&](const DownloadPlan&, const DownloadDestination&, const DownloadOptions&) {
                return first;
            };
            controller = harness.make();
            harness.finish(controller->start(harness.folder.path(), nullptr, chosen));
            // A transport error leaves the transfer Interrupted and not Failed. The restored rows
            // cover the failed state, so both ways into a continuation are tested.
            harness.deliver(*controller, DownloadEvent{DownloadEvent::Failed{
                                             DownloadError(DownloadError::Transport{503, "a/model-1.bin", 3}),
                                             harness.progress(100, 1)}});
            ASSERT_TRUE(std::holds_alternative<DownloadState::Interrupted>(controller->state().value));
        } else {
            DownloadJobState saved;
            saved.job = first;
            saved.plan = harness.plan;
            // This path ends in "model", while a fresh start would make "name" from the
            // repository. A continuation that worked the folder out again instead of reusing the
            // saved path would fail the directory check.
            saved.destinationPath = harness.folder.path() + "/model";
            saved.options = chosen;
            const JobState summaryState = c.origin == Origin::restoredFailed      ? JobState::failed
                                          : c.origin == Origin::restoredCancelled ? JobState::cancelled
                                                                                  : JobState::paused;
            controller =
                DownloadController::restoring(DownloadControllerHarness::testEntry(), harness.manager, saved,
                                              downloadControllerSummary(saved, summaryState), harness.environment());
        }
        const std::string folder = *controller->destinationPath();
        const DownloadError notPaused(DownloadError::JobNotPaused{first});
        // The service is asked about the old job in all four rows, and the answer decides what
        // follows. Only the restored paused job is accepted.
        harness.manager->onResume = [&](const DownloadJobID& job) {
            EXPECT_EQ(job, first);
            if (c.origin != Origin::restoredPaused) throw notPaused;
        };
        std::optional<DownloadDestination> restartedIn;
        std::optional<DownloadOptions> restartedWith;
        // Replaces the handler that the cut-off row used for its first start. From here on a start
        // hands out the second ID, so the two jobs cannot be confused.
        harness.manager->onStart = [&](const DownloadPlan& plan, const DownloadDestination& destination,
                                       const DownloadOptions& options) {
            EXPECT_EQ(plan, harness.plan);
            restartedIn = destination;
            restartedWith = options;
            return second;
        };
        std::vector<DownloadJobID> registered;
        // Set after the first start, so the list holds what resume registers and nothing earlier.
        controller->setOnJobRegistered([&](const DownloadJobID& job) { registered.push_back(job); });
        // The cut-off row has already made one start and the restored rows none, so the check is
        // on the increase: from 1 to 2 in the first case and from 0 to 1 in the second.
        const int startsBefore = harness.manager->calls("start");
        harness.finish(controller->resume());

        EXPECT_EQ(harness.manager->calls("resume"), 1);
        if (c.continues) {
            EXPECT_EQ(harness.manager->calls("start"), startsBefore + 1);
            ASSERT_TRUE(restartedIn);
            EXPECT_EQ(restartedIn->directory, folder);
            EXPECT_EQ(restartedWith, chosen);
            EXPECT_EQ(controller->jobID(), second);
            EXPECT_EQ(registered, std::vector<DownloadJobID>{second});
            // The refusal that led to the new job was dealt with, so it must not stay behind as a
            // message to the user.
            EXPECT_FALSE(controller->operationError());
            // The new job's events move the transfer on.
            harness.deliver(*controller, DownloadEvent{DownloadEvent::Resumed{harness.progress(100, 1)}});
            EXPECT_TRUE(std::holds_alternative<DownloadState::Active>(controller->state().value));
        } else {
            EXPECT_EQ(harness.manager->calls("start"), startsBefore);
            EXPECT_EQ(controller->jobID(), first);
            EXPECT_TRUE(registered.empty());
        }
        // For a cancelled transfer the same refusal is final: it is shown through both error
        // fields, and the state stays cancelled.
        if (c.origin == Origin::restoredCancelled) {
            EXPECT_EQ(controller->lastError(), notPaused);
            EXPECT_EQ(controller->operationError(), std::string(notPaused.what()));
            EXPECT_TRUE(std::holds_alternative<DownloadState::Cancelled>(controller->state().value));
        }
        if (c.origin == Origin::restoredPaused) {
            EXPECT_FALSE(controller->operationError());
            ASSERT_TRUE(controller->eventTask());  // the resumed job's events are followed
        }
    }
}

// When the new job is refused too, nothing may be half changed. The controller keeps the old job
// ID and the interrupted state, so resume can be tried again, and it shows the second refusal
// instead of the "not paused" answer that led to it.
TEST(DownloadControllerOperations, AContinuationTheServiceRefusesIsShownAndKeepsTheEndedJob) {
    DownloadControllerHarness harness;
    const DownloadJobID first{Uuid::random()};
    auto controller = harness.started(first);
    harness.deliver(*controller,
                    DownloadEvent{DownloadEvent::Failed{
                        DownloadError(DownloadError::Transport{503, "a/model-1.bin", 3}), harness.progress(100, 1)}});
    const DownloadState interrupted = controller->state();
    harness.manager->onResume = [&](const DownloadJobID& job) {
        throw DownloadError(DownloadError::JobNotPaused{job});
    };
    const DownloadError refusal(
        DownloadError::InvalidOption{"downloadDestination.root", "/x", "a folder no other running job writes"});
    // Installed after the first job has been registered, so it affects the continuation and not
    // the start that set up the test.
    harness.manager->onStart = [&](const DownloadPlan&, const DownloadDestination&,
                                   const DownloadOptions&) -> DownloadJobID { throw refusal; };
    harness.finish(controller->resume());
    EXPECT_EQ(controller->jobID(), first);
    EXPECT_EQ(controller->lastError(), refusal);
    EXPECT_EQ(controller->operationError(), std::string(refusal.what()));
    EXPECT_EQ(controller->state(), interrupted);
}

// A check borrows the state for a while. The state from before is remembered and comes back if the
// check is cancelled, and a second request during a check must neither start another nor overwrite
// what was remembered.
TEST(DownloadControllerVerification, ADoubleStartRunsOneCheckAndCancellationReturnsToTheEarlierState) {
    DownloadControllerHarness harness;
    auto controller = harness.started();
    harness.deliver(*controller, DownloadEvent{DownloadEvent::Paused{harness.progress(100, 1)}});
    const DownloadState paused = controller->state();
    ScriptedGate gate;
    harness.manager->onVerify = [&](const DownloadJobID&, VerificationDepth) -> VerificationReport {
        gate.waitOpen();
        throw DownloadError(DownloadError::Cancelled{});
    };
    controller->startVerification(VerificationDepth::sizeOnly);
    controller->startVerification(VerificationDepth::sizeOnly);
    // Had the second call been let through, the remembered state would be Verifying and the
    // controller could not get back to paused. Both states are read before the main queue is
    // drained, so they are set within the call itself.
    EXPECT_EQ(controller->stateBeforeVerification(), paused);
    EXPECT_TRUE(std::holds_alternative<DownloadState::Verifying>(controller->state().value));
    // The handle is taken now because the controller clears its own once the check ends, as the
    // checks below confirm.
    auto task = controller->verificationTask();
    harness.main.drain();
    gate.waitForWaiter();
    gate.open();
    harness.finish(task);
    EXPECT_EQ(harness.manager->calls("verify"), 1);
    EXPECT_EQ(controller->state(), paused);
    EXPECT_FALSE(controller->verificationToken());
    EXPECT_FALSE(controller->verificationTask());
    // A cancelled check is an ordinary outcome and leaves no error message, unlike a check that
    // fails for another reason.
    EXPECT_FALSE(controller->operationError());
}

// The event loop must not keep its controller alive. If it did, dropping the last outside
// reference would change nothing, the stream would stay open, and waiting for the loop would not
// succeed.
TEST(DownloadControllerEventLoop, ADroppedControllersStreamEnds) {
    DownloadControllerHarness harness;
    const DownloadJobID job{Uuid::random()};
    auto controller = harness.started(job);
    // The loop's handle is copied first, because the controller that provides it is about to be
    // destroyed. The drain then runs work already queued on the main queue before the reference
    // goes.
    auto loop = controller->eventTask();
    harness.main.drain();
    controller.reset();
    ASSERT_TRUE(harness.finish(loop));
    EXPECT_TRUE(harness.manager->eventStreamEnded(job));
}

}  // namespace
}  // namespace corvane
