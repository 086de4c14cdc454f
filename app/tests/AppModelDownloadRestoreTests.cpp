// The state object's restore of saved downloads: each exit with its sentence, the clean path with
// live and pending jobs, joining and retrying, and a retry that leaves live jobs out of the check.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// A job store whose listing throws from a given call on.
class RestoreScriptedStore final : public DownloadStateStore {
public:
    void save(const DownloadJobState& state) override { inner.save(state); }
    std::optional<DownloadJobState> load(const DownloadJobID& job) override { return inner.load(job); }
    // The call is counted before anything else, so the first listing is number 1. The failure is
    // tested before the script, so when both are set the throw wins, and a store with neither set
    // answers from what was really saved.
    std::vector<DownloadJobState> loadAll() override {
        ++listings;
        if (failListingFrom && listings >= *failListingFrom) throw std::runtime_error("disk unreadable");
        if (scriptedListing) return scriptedListing(listings);
        return inner.loadAll();
    }
    void remove(const DownloadJobID& job) override { inner.remove(job); }

    // Saves, loads and removals go here even while the listing is scripted. The fixture also reads
    // it directly when it plays the manager, which leaves the listing count untouched.
    InMemoryDownloadStateStore inner;
    // The exit cases pick a failure or an answer by this number: 1 is the listing before the
    // manager restores, 2 the one that reads the records back. An extra listing made before the
    // restore would shift both.
    int listings = 0;
    // The number of the first listing that throws; each later one throws too. With 2, listing 1
    // succeeds and listing 2 fails.
    std::optional<int> failListingFrom;
    std::function<std::vector<DownloadJobState>(int)> scriptedListing;
};

// The fixed text is one digit short of a full identity, so '2' gives one ending in 000000000002.
// The parse result is dereferenced unchecked, so the argument must be a hexadecimal digit.
DownloadJobID restoreJob(char last) {
    std::string text = "00000000-0000-4000-8000-00000000000";
    text += last;
    return DownloadJobID{*Uuid::parse(text)};
}

// A state object over a scripted store and the harness's scripted manager. Tests arrange the store
// and the manager's hooks after construction, since both are asked only once a restore runs. The
// hooks capture this object's address, so it must stay where it was built.
struct RestoreWorld {
    AppStateHarness harness;
    std::shared_ptr<RestoreScriptedStore> store = std::make_shared<RestoreScriptedStore>();
    std::shared_ptr<AppModel> model;
    DownloadPlan plan = testDownloadPlan({{"a/x.bin", 60}, {"config.json", 40}});

    explicit RestoreWorld(bool withStore = true) {
        // Only one model is in the catalog, which is what lets a saved job for some other model
        // end up pending instead of live.
        harness.arguments.snapshot =
            AppStateHarness::fixtureSnapshot({ModelID::deepseekV41Flash}, ModelCatalogSnapshot::Origin::cached);
        harness.arguments.downloadServices.restoresPersistedJobs = true;
        // The arguments have to be complete before the harness makes the state object. Without
        // this line the restore ends with the sentence about a store that was not configured.
        if (withStore) harness.arguments.downloadServices.stateStore = store;
        model = harness.make();
        model->connectOrchestration();
    }

    // Builds a paused record but does not save it; a test saves it, scripts it into a listing or
    // passes it on directly.
    DownloadJobState record(const DownloadJobID& job, const ModelID& model = ModelID::deepseekV41Flash) {
        DownloadJobState state;
        state.job = job;
        state.plan = plan;
        // The plan is copied first and then given the job's model, so the fixture's own plan is
        // unchanged for the next record.
        state.plan.model = model;
        state.destinationPath = "/models/" + job.text();
        state.runState = JobState::paused;
        // Records get the same two times by default, so they tie on updatedAt unless a test
        // changes it. The selection test relies on that tie.
        state.createdAt = SystemTime(std::chrono::seconds(100));
        state.updatedAt = SystemTime(std::chrono::seconds(200));
        return state;
    }
    // The manager's view of a record: the same job and model, with all bytes still remaining, as
    // if nothing had been fetched. The state is paused whatever the record says, so a test that
    // needs a running job sets it on the result.
    DownloadJobSummary summary(const DownloadJobState& state) {
        DownloadJobSummary s{state.job, state.plan.model, JobState::paused, {}};
        s.progress.job = state.job;
        s.progress.planTotalBytes = plan.totalBytes();
        s.progress.remainingBytes = plan.totalBytes();
        s.progress.filesTotal = static_cast<std::int64_t>(plan.files.size());
        return s;
    }
    // The manager restores every saved job and reports a paused summary for each.
    void managerRestoresEverything() {
        // Both hooks read the saved records when they are called, so records saved after this
        // setup count as well. A test that replaces one of the hooks must do so after calling this
        // method, or its own version is overwritten.
        harness.downloads->onRestorePersistedJobs = [this] {
            DownloadRestoreReport report;
            for (const auto& state : store->inner.loadAll()) report.restoredJobs.push_back(state.job);
            return report;
        };
        harness.downloads->onJobs = [this] {
            std::vector<DownloadJobSummary> summaries;
            for (const auto& state : store->inner.loadAll()) summaries.push_back(summary(state));
            return summaries;
        };
    }
    // Runs the restore itself, not the once-only wrapper, so a test can call it repeatedly. The
    // answer is the flag handed to the callback: true when every saved job was accounted for
    // without a failure.
    bool restore() {
        std::optional<bool> result;
        auto task = model->restoreSavedDownloads([&](bool accounted) { result = accounted; });
        harness.main.pumpUntil([&] { return result.has_value(); });
        // Called without the driver, which would end the recovery itself.
        model->isRecoveringDownloads.set(false);
        // A restore that never reported back also reads as false, so the tests that expect false
        // check the error sentence too.
        return result.value_or(false);
    }
};

TEST(AppModelDownloadRestore, EmptyStoreRestoresCleanlyOnce) {
    RestoreWorld world;
    bool done = false;
    world.model->restoreSavedDownloadsIfNeeded([&] { done = true; });
    // Checked before the main queue is pumped: the flag must be up as soon as the call returns, so
    // that no download can be started in the gap.
    EXPECT_TRUE(world.model->isRecoveringDownloads.get());
    EXPECT_EQ(world.model->downloadStartBlocker(ModelID::deepseekV41Flash),
              "Restoring saved transfers. Try again when this finishes.");
    world.harness.main.pumpUntil([&] { return done; });
    EXPECT_TRUE(world.model->didCompleteDownloadRestore.get());
    EXPECT_FALSE(world.model->isRecoveringDownloads.get());
    EXPECT_EQ(world.model->downloadRestoreTask.get(), nullptr);
    EXPECT_EQ(world.model->downloadServiceError.get(), std::nullopt);
    EXPECT_TRUE(world.model->downloadRecoveryIssues.get().empty());
    EXPECT_EQ(world.harness.downloads->calls("restorePersistedJobs"), 1);
    // A completed restore is not repeated by the once-only call. Settling first gives a wrongly
    // started second run the time to reach the manager and be counted.
    world.model->restoreSavedDownloadsIfNeeded();
    world.harness.settle();
    EXPECT_EQ(world.harness.downloads->calls("restorePersistedJobs"), 1);
}

// Two calls made before the queue runs share one task and one trip to the manager, yet both
// callbacks are told. Once that run has ended, an explicit retry does go to the manager again,
// which makes the count 2.
TEST(AppModelDownloadRestore, SecondCallerJoinsTheRunningRestore) {
    RestoreWorld world;
    int told = 0;
    auto first = world.model->restoreSavedDownloadsIfNeeded([&] { ++told; });
    auto second = world.model->restoreSavedDownloadsIfNeeded([&] { ++told; });
    EXPECT_EQ(first, second);
    EXPECT_EQ(world.model->retryDownloadRestore(), nullptr);  // a retry while restoring does nothing
    world.harness.main.pumpUntil([&] { return told == 2; });
    EXPECT_EQ(world.harness.downloads->calls("restorePersistedJobs"), 1);
    bool retried = false;
    world.model->retryDownloadRestore([&] { retried = true; });
    world.harness.main.pumpUntil([&] { return retried; });
    EXPECT_EQ(world.harness.downloads->calls("restorePersistedJobs"), 2);
}

TEST(AppModelDownloadRestore, NotRestoringClearsTheFlag) {
    AppStateHarness harness;
    harness.arguments.downloadServices.restoresPersistedJobs = false;
    auto model = harness.make();
    // Raised by hand to show that the call lowers it even when there is nothing to restore. A flag
    // left up would keep blocking new downloads with the restoring sentence.
    model->isRecoveringDownloads.set(true);
    EXPECT_EQ(model->restoreSavedDownloadsIfNeeded(), nullptr);
    EXPECT_FALSE(model->isRecoveringDownloads.get());
}

// One way a restore can end early: how to provoke it, the exact sentence it leaves, and the
// reasons of its recovery issues in order.
struct RestoreExitCase {
    // Also the suffix of the generated test's name, so googletest needs it to be unique and made
    // of letters, digits or underscores.
    const char* name;
    std::function<void(RestoreWorld&)> arrange;
    std::string error;
    std::vector<std::string> issueReasons;
};

class AppModelRestoreExits : public ::testing::TestWithParam<RestoreExitCase> {};

TEST_P(AppModelRestoreExits, EndWithTheirSentenceAndRestoreNothing) {
    // The store is left out by case name, because it has to be decided before the state object is
    // made, while arrange runs only afterwards. Renaming that case means changing this text too.
    RestoreWorld world(std::string(GetParam().name) != "NoStore");
    GetParam().arrange(world);
    EXPECT_FALSE(world.restore());
    EXPECT_EQ(world.model->downloadServiceError.get(), GetParam().error);
    std::vector<std::string> reasons;
    for (const auto& issue : world.model->downloadRecoveryIssues.get()) reasons.push_back(issue.reason);
    EXPECT_EQ(reasons, GetParam().issueReasons);
    // These exits are all or nothing: even a job the manager did restore must appear neither as
    // live nor as pending.
    EXPECT_TRUE(world.model->downloadJobs.get().empty());
    EXPECT_TRUE(world.model->pendingRestoredDownloads.get().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Exits, AppModelRestoreExits,
    ::testing::Values(
        RestoreExitCase{"NoStore", [](RestoreWorld&) {}, "the persistent download state store was not configured", {}},
        RestoreExitCase{"FirstListingFails", [](RestoreWorld& w) { w.store->failListingFrom = 1; },
                        "saved transfers could not be read: disk unreadable", {}},
        RestoreExitCase{"DuplicateSavedRecords",
                        [](RestoreWorld& w) {
                            // Two identities, each listed twice, give two issues, not one for each
                            // of the four records. The copies of the first are kept apart, so
                            // comparing neighbours alone would miss them.
                            w.store->scriptedListing = [&w](int) {
                                auto a = w.record(restoreJob('2'));
                                auto b = w.record(restoreJob('1'));
                                return std::vector<DownloadJobState>{a, b, b, a};
                            };
                        },
                        "saved transfer records contain duplicate job identities; no jobs were restored",
                        {"more than one durable record claims this job identity",
                         "more than one durable record claims this job identity"}},
        RestoreExitCase{"ManagerRestoreThrows",
                        [](RestoreWorld& w) {
                            // The text of the exception becomes the tail of the sentence shown to
                            // the user.
                            w.harness.downloads->onRestorePersistedJobs = []() -> DownloadRestoreReport {
                                throw std::runtime_error("manager down");
                            };
                        },
                        "saved transfers could not be restored: manager down", {}},
        RestoreExitCase{"SecondListingFails", [](RestoreWorld& w) { w.store->failListingFrom = 2; },
                        "restored transfer state could not be read back: disk unreadable", {}},
        RestoreExitCase{"RestoreDuplicatesARecord",
                        [](RestoreWorld& w) {
                            // The first listing is sound and only the one after the manager's
                            // restore holds the job twice, so the check on the first listing
                            // passes and the later one has to catch it.
                            w.store->scriptedListing = [&w](int listing) {
                                auto a = w.record(restoreJob('1'));
                                return listing == 1 ? std::vector<DownloadJobState>{a}
                                                    : std::vector<DownloadJobState>{a, a};
                            };
                        },
                        "saved transfer state became ambiguous during restoration",
                        {"restoration produced duplicate durable records for this job"}},
        RestoreExitCase{"ManagerListsAJobTwice",
                        [](RestoreWorld& w) {
                            // Nothing is saved in the store here; the manager's own job list is
                            // enough to make the result ambiguous.
                            w.harness.downloads->onJobs = [&w] {
                                auto s = w.summary(w.record(restoreJob('1')));
                                return std::vector<DownloadJobSummary>{s, s};
                            };
                        },
                        "restored transfer state is ambiguous", {"the manager reported this job more than once"}},
        RestoreExitCase{"CrossCheckFindsOmission",
                        [](RestoreWorld& w) {
                            w.store->save(w.record(restoreJob('1')));
                            w.store->save(w.record(restoreJob('2')));
                            w.managerRestoresEverything();
                            // The report and the job list agree on job 2 alone, so the gap shows
                            // only against the two saved records. Job 1 gets the issue, and job 2
                            // is not made live either.
                            w.harness.downloads->onRestorePersistedJobs = [] {
                                return DownloadRestoreReport{{restoreJob('2')}, {}};
                            };
                            w.harness.downloads->onJobs = [&w] {
                                return std::vector<DownloadJobSummary>{w.summary(w.record(restoreJob('2')))};
                            };
                        },
                        "saved transfer restoration did not account for every durable job",
                        {"the manager omitted this saved job from its restore report"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppModelDownloadRestore, OneFailureOfThreeKeepsTheOthers) {
    RestoreWorld world;
    world.store->save(world.record(restoreJob('1')));
    world.store->save(world.record(restoreJob('2')));
    // Three outcomes in one restore: job 1 becomes live, job 2 is reported as failed, and job 3 is
    // restored but has a model the catalog lacks.
    world.store->save(world.record(restoreJob('3'), ModelID{"not-in-catalog"}));
    world.managerRestoresEverything();
    // A failure named in the report still accounts for its job. That is why this restore keeps the
    // other two, where a silently omitted job would have stopped it. The failure entry gives no
    // model, yet the issue is expected to carry one.
    world.harness.downloads->onRestorePersistedJobs = [] {
        return DownloadRestoreReport{{restoreJob('1'), restoreJob('3')},
                                     {{restoreJob('2'), "/models/" + restoreJob('2').text(), "folder is gone"}}};
    };
    world.harness.downloads->onJobs = [&world] {
        return std::vector<DownloadJobSummary>{world.summary(world.record(restoreJob('1'))),
                                               world.summary(world.record(restoreJob('3'), ModelID{"not-in-catalog"}))};
    };
    EXPECT_FALSE(world.restore());
    EXPECT_EQ(world.model->downloadServiceError.get(), "1 saved transfer could not be restored");
    ASSERT_EQ(world.model->downloadRecoveryIssues.get().size(), 1u);
    EXPECT_EQ(world.model->downloadRecoveryIssues.get()[0].reason, "folder is gone");
    EXPECT_EQ(world.model->downloadRecoveryIssues.get()[0].model, ModelID::deepseekV41Flash);
    ASSERT_TRUE(world.model->downloadJobs.get().contains(restoreJob('1')));
    EXPECT_TRUE(std::holds_alternative<DownloadState::Paused>(
        world.model->downloadJobs.get().at(restoreJob('1'))->state().value));
    EXPECT_EQ(world.model->selectedDownloadJob.get().at(ModelID::deepseekV41Flash), restoreJob('1'));
    EXPECT_FALSE(world.model->downloadDrafts.get().contains(ModelID::deepseekV41Flash));
    EXPECT_TRUE(world.model->pendingRestoredDownloads.get().contains(restoreJob('3')));
    const auto rows = world.model->transferPresentations();
    // Three jobs were saved; two rows match the one live and the one pending job.
    EXPECT_EQ(rows.size(), 2u);
    // The model has both a live job and an unresolved issue from job 2. The issue's sentence comes
    // first; with the live job alone the blocker would ask to finish, cancel or resolve the
    // existing transfer.
    EXPECT_EQ(world.model->downloadStartBlocker(ModelID::deepseekV41Flash),
              "Resolve this model's saved transfer before starting another copy.");
}

TEST(AppModelDownloadRestore, RetryLeavesLiveJobsOutOfTheCheck) {
    RestoreWorld world;
    world.store->save(world.record(restoreJob('1')));
    world.managerRestoresEverything();
    EXPECT_TRUE(world.restore());
    ASSERT_TRUE(world.model->downloadJobs.get().contains(restoreJob('1')));
    // Held so that the end of the test can compare pointers: the second restore must keep this
    // same controller, not build a new one for the job.
    const auto live = world.model->downloadJobs.get().at(restoreJob('1'));
    // The live job's record and summary have moved on since: running, newer.
    world.store->scriptedListing = [&world](int) {
        auto moved = world.record(restoreJob('1'));
        moved.runState = JobState::running;
        return std::vector<DownloadJobState>{moved};
    };
    world.harness.downloads->onJobs = [&world] {
        auto s = world.summary(world.record(restoreJob('1')));
        s.state = JobState::running;
        return std::vector<DownloadJobSummary>{s};
    };
    EXPECT_TRUE(world.restore());
    EXPECT_TRUE(world.model->downloadRecoveryIssues.get().empty());
    EXPECT_EQ(world.model->downloadServiceError.get(), std::nullopt);
    EXPECT_EQ(world.model->downloadJobs.get().at(restoreJob('1')), live);
    EXPECT_EQ(world.model->downloadStartBlocker(ModelID::deepseekV41Flash),
              "Finish, cancel, or resolve the existing transfer before starting another copy.");
}

TEST(AppModelDownloadRestore, PendingJobBecomesLiveWhenTheCatalogLearnsItsModel) {
    RestoreWorld world;
    world.store->save(world.record(restoreJob('1'), ModelID::kimiK3));
    world.managerRestoresEverything();
    // A job waiting for its model counts as accounted for, so the restore still succeeds.
    EXPECT_TRUE(world.restore());
    ASSERT_TRUE(world.model->pendingRestoredDownloads.get().contains(restoreJob('1')));
    EXPECT_EQ(world.model->transferPresentations().at(0).reason, "Waiting for current model information.");
    // No pumping follows, so the pending job must become live within this call.
    world.model->applyCatalogSnapshot(
        AppStateHarness::fixtureSnapshot({ModelID::deepseekV41Flash, ModelID::kimiK3}, ModelCatalogSnapshot::Origin::cached));
    EXPECT_TRUE(world.model->pendingRestoredDownloads.get().empty());
    EXPECT_TRUE(world.model->downloadJobs.get().contains(restoreJob('1')));
}

// Adopts records directly, without the store or the manager. The updatedAt times are 50, 200 and
// 200: the second replaces the first as the selection, and the third, being only equal, does not
// replace the second.
TEST(AppModelDownloadRestore, AdoptionKeepsANewerOrEqualSelection) {
    RestoreWorld world;
    const auto entry = *world.model->catalogEntry(ModelID::deepseekV41Flash);
    auto older = world.record(restoreJob('1'));
    older.updatedAt = SystemTime(std::chrono::seconds(50));
    world.model->adoptRestoredJob(older, world.summary(older), entry);
    auto newer = world.record(restoreJob('2'));
    world.model->adoptRestoredJob(newer, world.summary(newer), entry);
    EXPECT_EQ(world.model->selectedDownloadJob.get().at(ModelID::deepseekV41Flash), restoreJob('2'));
    auto same = world.record(restoreJob('3'));
    world.model->adoptRestoredJob(same, world.summary(same), entry);
    EXPECT_EQ(world.model->selectedDownloadJob.get().at(ModelID::deepseekV41Flash), restoreJob('2'));
}

}  // namespace
}  // namespace corvane
