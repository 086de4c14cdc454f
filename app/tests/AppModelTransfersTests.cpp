// The state object's transfers: drafts that become live jobs, forgetting, forgetting the transfers
// of a removed copy, and registering a verified download's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/AppStateHarness.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// A job store whose removals and listing throw while told to.
class TransfersFlakyStore final : public DownloadStateStore {
public:
    void save(const DownloadJobState& state) override { inner.save(state); }
    std::optional<DownloadJobState> load(const DownloadJobID& job) override { return inner.load(job); }
    std::vector<DownloadJobState> loadAll() override {
        if (failListing) throw std::runtime_error("listing refused");
        return inner.loadAll();
    }
    void remove(const DownloadJobID& job) override {
        // The refusal is thrown before inner is touched, so the record stays and load still finds
        // it.
        if (failRemovals) throw std::runtime_error("removal refused");
        inner.remove(job);
    }
    bool failRemovals = false;
    bool failListing = false;
    InMemoryDownloadStateStore inner;
};

struct TransfersWorld {
    AppStateHarness harness;
    std::shared_ptr<TransfersFlakyStore> store = std::make_shared<TransfersFlakyStore>();
    std::shared_ptr<AppModel> model;
    const ModelID modelID = ModelID::deepseekV41Flash;

    // With withStore false the flaky store still exists but is not handed to the model, which lets
    // a test register a download that has no saved record to consult.
    explicit TransfersWorld(bool withStore = true) {
        harness.arguments.snapshot =
            AppStateHarness::fixtureSnapshot({ModelID::deepseekV41Flash}, ModelCatalogSnapshot::Origin::cached);
        // The model gets the same storage object that saveRecord later makes bookmarks with, so a
        // bookmark saved by a test can be resolved by the model.
        harness.arguments.storage = harness.storage->inner;
        if (withStore) harness.arguments.downloadServices.stateStore = store;
        model = harness.make();
        model->connectOrchestration();
    }

    // A live job of the model in `state`, updated at `updated` seconds, writing into `destination`.
    std::shared_ptr<DownloadController> live(const DownloadJobID& job, DownloadState state, int updated = 1,
                                             std::optional<std::string> destination = "/models/v41") {
        // The controller goes straight into downloadJobs without a start, so no transfer runs and
        // nothing is saved in the store. The catalog entry is dereferenced unchecked, which relies
        // on the fixture snapshot holding modelID.
        auto controller = model->makeDownloadController(*model->catalogEntry(modelID));
        controller->setJobID(job);
        controller->setState(std::move(state));
        controller->setUpdatedAt(SystemTime(std::chrono::seconds(updated)));
        controller->setDestinationPath(std::move(destination));
        model->downloadJobs.edit([&](auto& jobs) { jobs[job] = controller; });
        return controller;
    }

    // The record is built but not saved, and no controller is made for it. Saved and live jobs can
    // thus be set up apart from each other.
    DownloadJobState record(const DownloadJobID& job, const std::string& destination) {
        DownloadJobState state;
        state.job = job;
        state.plan.model = modelID;
        state.destinationPath = destination;
        return state;
    }
};

// Cancelled is one of the states from which a transfer may be forgotten, so tests that need
// forgetting to go through start here.
DownloadState transfersCancelled() { return DownloadState{DownloadState::Cancelled{}}; }

TEST(AppModelTransfers, LaunchDraftsMoveToTheLiveJobsWhenTheirJobRegisters) {
    TransfersWorld world;
    auto draft = world.model->draftForNewDownload(world.modelID);
    ASSERT_TRUE(draft);
    // While no job exists, looking up the controller by model yields the draft.
    EXPECT_EQ(world.model->downloadController(world.modelID), draft);
    const DownloadJobID job = DownloadJobID::random();
    const auto plan = testDownloadPlan({{"a/x.bin", 10}});
    // Both callbacks capture locals by reference, so plan and job have to outlive the start task;
    // the wait on the task below sees to that.
    world.harness.downloads->onMakePlan = [&](const ModelDescriptor&) { return plan; };
    world.harness.downloads->onStart = [&](const DownloadPlan&, const DownloadDestination&, const DownloadOptions&) {
        return job;
    };
    TemporaryFolder folder;
    auto task = draft->start(folder.path(), nullptr, DownloadOptions{});
    world.harness.main.pumpUntil([&] { return task->isFinished(); });
    // The same controller object moves over: it is found under the job and is gone from the
    // drafts, so whoever held the draft now holds the live transfer.
    EXPECT_EQ(world.model->downloadController(job), draft);
    EXPECT_FALSE(world.model->downloadDrafts.get().contains(world.modelID));
    EXPECT_EQ(world.model->selectedDownloadJob.get().at(world.modelID), job);
    EXPECT_EQ(world.model->downloadStartBlocker(world.modelID),
              "Finish, cancel, or resolve the existing transfer before starting another copy.");
    // The unfinished transfer blocks a second one in two ways: the blocker gives its sentence, and
    // asking for a new draft gives null.
    EXPECT_EQ(world.model->draftForNewDownload(world.modelID), nullptr);
    EXPECT_TRUE(world.model->hasDownloadActivity());
}

TEST(AppModelTransfers, ForgettingRefusesUnlistedAndUnfinishedTransfers) {
    TransfersWorld world;
    const auto job = DownloadJobID::random();
    EXPECT_EQ(world.model->forgetTransfer(job), "This transfer is no longer listed.");
    world.live(job, DownloadState{DownloadState::Active{}});
    EXPECT_FALSE(world.model->canForgetTransfer(job));
    // The expected text takes the state's own status line, so it follows any change in that
    // wording.
    EXPECT_EQ(world.model->forgetTransfer(job),
              "Only a cancelled, interrupted or failed transfer can be forgotten. This one is " +
                  DownloadState{DownloadState::Active{}}.statusLine() + ".");
    EXPECT_TRUE(world.model->downloadJobs.get().contains(job));
}

TEST(AppModelTransfers, ForgettingTheSelectedJobSelectsTheNextOrDropsTheSelection) {
    TransfersWorld world;
    const auto first = DownloadJobID::random();
    const auto second = DownloadJobID::random();
    // The times, 5 and 3 seconds, make first the newer job. Forgetting it leaves second as the
    // model's one job, so the selection moves there, and of the two recovery issues the one for
    // second stays.
    world.live(first, transfersCancelled(), 5);
    world.live(second, transfersCancelled(), 3);
    world.model->selectTransfer(first);
    world.model->downloadRecoveryIssues.set({{first, world.modelID, "/x", "r"}, {second, world.modelID, "/y", "r"}});
    EXPECT_EQ(world.model->forgetTransfer(first), std::nullopt);
    EXPECT_EQ(world.model->selectedDownloadJob.get().at(world.modelID), second);
    ASSERT_EQ(world.model->downloadRecoveryIssues.get().size(), 1u);
    EXPECT_EQ(world.model->downloadRecoveryIssues.get()[0].job, second);

    // The drafts are emptied first, so the draft found at the end must come from forgetting the
    // last job.
    world.model->downloadDrafts.edit([](auto& drafts) { drafts.clear(); });
    EXPECT_EQ(world.model->forgetTransfer(second), std::nullopt);
    EXPECT_FALSE(world.model->selectedDownloadJob.get().contains(world.modelID));
    EXPECT_TRUE(world.model->downloadDrafts.get().contains(world.modelID));
}

TEST(AppModelTransfers, ForgettingWarnsWhenTheRecordStays) {
    TransfersWorld world;
    const auto job = DownloadJobID::random();
    world.store->save(world.record(job, "/models/v41"));
    world.live(job, transfersCancelled());
    world.store->failRemovals = true;
    // The returned text is a warning here and not a refusal: the live job is gone although its
    // record could not be removed. A caller cannot take a non-null result to mean that nothing
    // changed.
    EXPECT_EQ(world.model->forgetTransfer(job), "job " + job.text() + ": removal refused");
    EXPECT_FALSE(world.model->downloadJobs.get().contains(job));
    EXPECT_TRUE(world.store->load(job).has_value());
}

// The saved record and the live job have folders of their own because each is compared with the
// copy's root separately; matches is the expected answer for both.
struct RemovedCopyCase {
    const char* name;
    std::string recordDestination;
    std::string liveDestination;
    std::string copyRoot;
    bool matches;
};

class AppModelRemovedCopyTransfers : public ::testing::TestWithParam<RemovedCopyCase> {};

TEST_P(AppModelRemovedCopyTransfers, MatchFoldersByTheirStandardisedPaths) {
    const auto& c = GetParam();
    TransfersWorld world;
    const auto saved = DownloadJobID::random();
    const auto live = DownloadJobID::random();
    world.store->save(world.record(saved, c.recordDestination));
    world.live(live, transfersCancelled(), 1, c.liveDestination);
    DiscoveredArtifact copy;
    copy.rootPath = c.copyRoot;
    copy.model = world.modelID;
    // The result is null both when something was forgotten and when nothing matched, so the
    // outcome has to be read from the store and from the job list.
    EXPECT_EQ(world.model->forgetTransfers(copy), std::nullopt);
    EXPECT_EQ(world.store->load(saved).has_value(), !c.matches);
    EXPECT_EQ(world.model->downloadJobs.get().contains(live), !c.matches);
}

// Paths are compared after tidying: /models/x/../v41 and /models/v41/. both come down to
// /models/v41. The last case guards against comparing by prefix, as /models/v4 is the beginning of
// /models/v41 but another folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, AppModelRemovedCopyTransfers,
    ::testing::Values(RemovedCopyCase{"Exact", "/models/v41", "/models/v41", "/models/v41", true},
                      RemovedCopyCase{"TrailingSlash", "/models/v41/", "/models/v41//", "/models/v41", true},
                      RemovedCopyCase{"DotAndDotDot", "/models/./v41", "/models/x/../v41", "/models/v41/.", true},
                      RemovedCopyCase{"OtherFolder", "/models/v4", "/models/v4", "/models/v41", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppModelTransfers, RemovedCopyCleanupReportsStoreFailures) {
    TransfersWorld world;
    DiscoveredArtifact copy;
    // The folder equals that of the live job, so the missing model is the one thing that keeps the
    // first call from matching.
    copy.rootPath = "/models/v41";
    const auto live = DownloadJobID::random();
    world.live(live, transfersCancelled());
    EXPECT_EQ(world.model->forgetTransfers(copy), std::nullopt);  // no model: nothing matches
    EXPECT_TRUE(world.model->downloadJobs.get().contains(live));

    copy.model = world.modelID;
    // A listing that fails hides the saved records but does not stop the live jobs from being
    // forgotten; the failure comes back as the text.
    world.store->failListing = true;
    EXPECT_EQ(world.model->forgetTransfers(copy), "saved jobs could not be listed: listing refused");
    EXPECT_FALSE(world.model->downloadJobs.get().contains(live));

    world.store->failListing = false;
    world.store->failRemovals = true;
    // Both records match, b through its trailing slash, and both removals fail, so the messages
    // come back joined by "; ". The test looks for pieces of the text, as the ids are random and
    // no order is promised.
    const auto a = DownloadJobID::random();
    const auto b = DownloadJobID::random();
    world.store->save(world.record(a, "/models/v41"));
    world.store->save(world.record(b, "/models/v41/"));
    const auto joined = world.model->forgetTransfers(copy);
    ASSERT_TRUE(joined);
    EXPECT_NE(joined->find("job " + a.text() + ": removal refused"), std::string::npos);
    EXPECT_NE(joined->find("; "), std::string::npos);
}

// Adds a folder on disk and one fixed job to the transfers world, so that a record, its bookmark
// and a proof can be made to agree or to differ about where the download went.
struct RegistrationWorld : TransfersWorld {
    using TransfersWorld::TransfersWorld;
    TemporaryFolder folder{"corvane-registration-"};
    const DownloadJobID job = DownloadJobID::random();

    // The bookmark may be of another folder than the destination, or absent when bookmarkOf is
    // null; each registration failure below comes from one such mismatch.
    void saveRecord(const std::string& destination, const std::optional<std::string>& bookmarkOf) {
        auto state = record(job, destination);
        if (bookmarkOf) state.destinationBookmark = harness.storage->inner->makeBookmarkData(*bookmarkOf);
        store->save(state);
    }
    DownloadVerificationProof proof(const std::string& root) const {
        return DownloadVerificationProof::make(modelID, {"o/r", std::string(40, 'a')}, root, {}, SystemTime{});
    }
};

TEST(AppModelDownloadRegistration, WithoutAStoreOrBookmarkFailsWithTheBookmarkSentence) {
    // A model without the store and a record without a bookmark end in the same sentence, so the
    // message does not tell the two causes apart.
    RegistrationWorld withoutStore(false);
    withoutStore.model->registerVerifiedDownload(withoutStore.job, withoutStore.folder.path(), std::nullopt);
    const std::string expected = "The verified download could not be added to storage: the saved destination "
                                 "bookmark could not be resolved: job " +
                                 withoutStore.job.text() + " has no durable destination bookmark";
    EXPECT_EQ(withoutStore.model->artifactRegistrationError.get(), expected);

    RegistrationWorld noBookmark;
    noBookmark.saveRecord(noBookmark.folder.path(), std::nullopt);
    noBookmark.model->registerVerifiedDownload(noBookmark.job, noBookmark.folder.path(), std::nullopt);
    EXPECT_EQ(noBookmark.model->artifactRegistrationError.get(),
              "The verified download could not be added to storage: the saved destination bookmark could not be "
              "resolved: job " +
                  noBookmark.job.text() + " has no durable destination bookmark");
}

TEST(AppModelDownloadRegistration, BookmarkOfAnotherFolderIsNotMounted) {
    RegistrationWorld world;
    TemporaryFolder other;
    // The record names the right folder but its bookmark leads to other, so the bookmark decides:
    // the download's folder counts as not mounted, and the proof is not kept as pending evidence.
    world.saveRecord(world.folder.path(), other.path());
    world.model->registerVerifiedDownload(world.job, world.folder.path(), world.proof(world.folder.path()));
    EXPECT_EQ(world.model->artifactRegistrationError.get(),
              "The verified download could not be added to storage: '" + world.folder.path() + "' is not mounted");
    EXPECT_TRUE(world.model->installed()->pendingDownloadEvidence().empty());
}

TEST(AppModelDownloadRegistration, AddsTheFolderAndPassesTheProofOn) {
    RegistrationWorld world;
    // An earlier error is planted to show that a successful registration clears it.
    world.model->artifactRegistrationError.set("old");
    // The destination is spelled with /./ at its end while the root is plain, so the two agree
    // only once the paths are standardised.
    world.saveRecord(world.folder.path() + "/./", world.folder.path());
    world.model->registerVerifiedDownload(world.job, world.folder.path(), world.proof(world.folder.path()));
    EXPECT_EQ(world.model->artifactRegistrationError.get(), std::nullopt);
    ASSERT_TRUE(world.model->installed()->lastAddOutcome());
    EXPECT_EQ(world.model->installed()->lastAddOutcome()->value,
              (InstalledModels::AddOutcome{InstalledModels::AddOutcome::Added{world.folder.path()}}.value));
    EXPECT_EQ(world.model->installed()->pendingDownloadEvidence().size(), 1u);
}

TEST(AppModelDownloadRegistration, RootInsideARegisteredLocationIsAlreadyRegistered) {
    RegistrationWorld world;
    // The parent folder is registered first, and the count is taken after that and before the
    // download is registered, so an unchanged count shows that no second location was added.
    world.model->installed()->addLocation(world.folder.path());
    const std::string root = world.folder.path() + "/model";
    std::filesystem::create_directory(root);
    world.saveRecord(root, root);
    const auto registered = world.model->installed()->registeredLocations().size();
    world.model->registerVerifiedDownload(world.job, root, std::nullopt);
    EXPECT_EQ(world.model->artifactRegistrationError.get(), std::nullopt);
    EXPECT_EQ(world.model->installed()->registeredLocations().size(), registered);
    // The outcome names the registered parent and not the model's own folder. It also replaces the
    // outcome of the earlier addLocation call.
    EXPECT_EQ(world.model->installed()->lastAddOutcome()->value,
              (InstalledModels::AddOutcome{InstalledModels::AddOutcome::AlreadyRegistered{world.folder.path()}}.value));
    // No proof was passed in, so there is no evidence to hold.
    EXPECT_TRUE(world.model->installed()->pendingDownloadEvidence().empty());
}

}  // namespace
}  // namespace corvane
