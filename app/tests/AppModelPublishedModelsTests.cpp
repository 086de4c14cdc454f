// Published models: the refresh of the list, the divergence that asks for one refresh per launch,
// and binding published models to catalog entries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/testing/AppStateHarness.hpp"
#include "catalog/publications/PreparedCatalogEntries.hpp"
#include "platform/concurrency/VirtualClock.hpp"
#include "platform/errors/CancellationError.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// A hub account whose listing and resolution the test scripts and counts.
class PublishedScriptedSource final : public PublishedModelSource {
public:
    ModelCatalogSnapshot fetchCatalog(const CancellationToken&) override { return {}; }
    std::vector<PublishedModelReference> listPublishedModels(const CancellationToken&) override {
        // The count rises before the failure check, so a listing that throws is counted as well.
        ++listings;
        if (failListing) throw CatalogError(CatalogError::Transport{503, "https://hub/api"});
        return listed;
    }
    // The call is counted first, then parked while holdResolution is set, and the failure flag is
    // read after it is let go. A test can therefore set both flags, line up a second waiter, and
    // release the call into an error. The token is not looked at, so cancelling does not free a
    // parked call.
    ModelDescriptor resolve(const PublishedModelReference& reference, const CancellationToken&) override {
        ++resolutions;
        while (holdResolution.load()) std::this_thread::yield();
        if (failResolution) throw std::runtime_error("hub unreachable");
        // Starting from a copy of base keeps its file counts and other figures; the identity, the
        // name and the repository come from the reference that was asked for.
        ModelDescriptor descriptor = base;
        descriptor.id = reference.id;
        descriptor.displayName = reference.displayName;
        descriptor.source = ModelSource::huggingFaceRepo(reference.repository);
        return descriptor;
    }

    std::vector<PublishedModelReference> listed;
    ModelDescriptor base;
    // These are atomic because a resolution spins on holdResolution while the test's own thread
    // clears it and reads the counts. The two plain members above are filled in while the world is
    // built, before the model exists.
    std::atomic<int> listings{0};
    std::atomic<int> resolutions{0};
    std::atomic<bool> failListing{false};
    std::atomic<bool> failResolution{false};
    std::atomic<bool> holdResolution{false};
};

// The catalog holds one K3 entry, while the hub lists one reference, published-one, that the
// catalog does not describe. That gap is what gives the resolution tests something to resolve.
struct PublishedWorld {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    AppStateHarness harness;
    std::shared_ptr<PublishedScriptedSource> source = std::make_shared<PublishedScriptedSource>();
    std::shared_ptr<AppModel> model;
    PublishedModelReference reference{
        ModelID{"published-one"}, "Published One", {"selvarek/One-corvane", std::string(40, 'c')}};

    explicit PublishedWorld(ModelCatalogSnapshot::Origin origin = ModelCatalogSnapshot::Origin::cached,
                            std::shared_ptr<Qwen4Binding> qwen4 = nullptr) {
        // The arguments are completed and the virtual clock is put in place before make(), so the
        // model is built with both. The source's base is the same fixture entry that the catalog
        // holds.
        harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3}, origin);
        source->base = harness.arguments.snapshot.models.at(0);
        source->listed = {reference};
        harness.arguments.catalogService = std::make_shared<ModelCatalog>(source, ModelCatalogSnapshot{}, nullptr);
        harness.arguments.allowsLiveCatalogRefresh = true;
        harness.arguments.qwen4 = std::move(qwen4);
        harness.main.useVirtualClock(clock);
        model = harness.make();
        model->connectOrchestration();
    }

    // Runs main work, moving the virtual clock 25 ms whenever nothing else is left, until `done`.
    void runUntil(const std::function<bool()>& done) {
        // The bound ends a wait whose condition never comes true: at most 10,000 advances of 25
        // ms, or 250 seconds of virtual time. It then returns without a failure of its own, so
        // callers have to assert on the result.
        for (int round = 0; round < 10'000 && !done(); ++round) {
            if (!harness.main.pumpUntil(done, std::chrono::milliseconds(2)))
                clock->advance(std::chrono::milliseconds(25));
        }
    }

    void refresh() {
        bool done = false;
        // The callback writes to a local by reference, so the wait below is needed to keep that
        // local alive until the refresh has reported.
        model->refreshPublishedModels([&] { done = true; });
        harness.main.pumpUntil([&] { return done; });
    }

    struct Outcome {
        bool done = false;
        std::optional<CatalogEntry> entry;
        std::exception_ptr error;
    };
    // The outcome is shared with the callback, which may run after this method has returned. done
    // is written last, so a wait on it finds entry and error in place. The task from
    // resolvePublishedModel is dropped here, so a test that wants to cancel has to call the model
    // itself.
    std::shared_ptr<Outcome> resolve(const PublishedModelReference& which) {
        auto outcome = std::make_shared<Outcome>();
        model->resolvePublishedModel(which, [outcome](const auto& entry, std::exception_ptr error) {
            outcome->entry = entry;
            outcome->error = error;
            outcome->done = true;
        });
        return outcome;
    }
};

std::string publishedErrorText(const std::exception_ptr& error) {
    try {
        // The pointer must not be null, since rethrowing a null one is undefined; callers assert
        // on it first. An exception that does not derive from std::exception passes through the
        // handler.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(AppModelPublishedModels, BackToBackRefreshesFetchOnce) {
    PublishedWorld world(ModelCatalogSnapshot::Origin::bundled);
    bool second = false;
    world.model->refreshPublishedModels();
    // The first refresh is still in flight, as main work has not been pumped yet. The second call
    // starts no task and returns null, yet runs its completion before returning, so that
    // completion does not mean the list is fresh.
    EXPECT_EQ(world.model->refreshPublishedModels([&] { second = true; }), nullptr);
    EXPECT_TRUE(second);
    world.harness.main.pumpUntil([&] { return !world.model->isRefreshingPublishedModels.get(); });
    EXPECT_EQ(world.source->listings.load(), 1);
    EXPECT_EQ(world.model->publishedModels.get(), std::vector<PublishedModelReference>{world.reference});
    EXPECT_EQ(world.model->publishedModelsOrigin.get(), ModelCatalogSnapshot::Origin::live);
    EXPECT_TRUE(world.model->hasCompletedPublishedModelLoad.get());
    EXPECT_TRUE(world.model->didAttemptPublishedModelLoadThisLaunch.get());
}

TEST(AppModelPublishedModels, FailedRefreshKeepsTheListAndRecordsTheError) {
    PublishedWorld world;
    world.refresh();
    // The first refresh has to succeed, otherwise there would be no list and no live origin for
    // the failed one to keep.
    world.source->failListing = true;
    world.refresh();
    EXPECT_EQ(world.model->publishedModels.get(), std::vector<PublishedModelReference>{world.reference});
    EXPECT_EQ(world.model->publishedModelsOrigin.get(), ModelCatalogSnapshot::Origin::live);
    ASSERT_TRUE(world.model->catalogError.get());
    world.source->failListing = false;
    world.model->refreshPublishedModels();
    EXPECT_FALSE(world.model->catalogError.get());  // cleared at the start of the next refresh
    // Waiting for the refresh to end keeps it from still using the world's objects when the test
    // leaves.
    world.harness.main.pumpUntil([&] { return !world.model->isRefreshingPublishedModels.get(); });
}

TEST(AppModelPublishedModels, RefusedLaunchNeverFetches) {
    AppStateHarness harness;
    harness.arguments.allowsLiveCatalogRefresh = false;
    auto model = harness.make();
    EXPECT_EQ(model->refreshPublishedModels(), nullptr);
    // A refused call leaves the attempt flag down, so a caller cannot read the flag as a count of
    // calls made.
    EXPECT_FALSE(model->didAttemptPublishedModelLoadThisLaunch.get());
}

LocationScan publishedScan(bool mounted, const ModelID& model, std::int64_t files, bool overflowed = false) {
    DiscoveredArtifact copy;
    copy.rootPath = "/v/copy";
    copy.model = model;
    copy.fileCount = files;
    copy.metadataOverflowed = overflowed;
    LocationScan scan;
    scan.rootPath = "/v";
    scan.isMounted = mounted;
    scan.artifacts = {copy};
    return scan;
}

TEST(AppModelPublishedModels, DivergenceNeedsASavedCatalogAndAMountedReadableCopy) {
    auto snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3}, ModelCatalogSnapshot::Origin::cached);
    auto& descriptor = snapshot.models.at(0);
    // The descriptor accounts for 10 + 2 = 12 files. A mounted copy with 13 diverges and one with
    // 12 does not. The remaining cases keep the 13 and change one condition each: the location is
    // not mounted, the metadata overflowed, or the snapshot is live.
    descriptor.payloadFileCount = 10;
    descriptor.metadataFileCount = 2;
    EXPECT_TRUE(AppModel::hasLocalDivergence(snapshot, {publishedScan(true, ModelID::kimiK3, 13)}));
    EXPECT_FALSE(AppModel::hasLocalDivergence(snapshot, {publishedScan(true, ModelID::kimiK3, 12)}));
    EXPECT_FALSE(AppModel::hasLocalDivergence(snapshot, {publishedScan(false, ModelID::kimiK3, 13)}));
    EXPECT_FALSE(AppModel::hasLocalDivergence(snapshot, {publishedScan(true, ModelID::kimiK3, 13, true)}));
    snapshot.origin = ModelCatalogSnapshot::Origin::live;
    EXPECT_FALSE(AppModel::hasLocalDivergence(snapshot, {publishedScan(true, ModelID::kimiK3, 13)}));
}

TEST(AppModelPublishedModels, DivergenceAsksForOneRefreshPerLaunch) {
    PublishedWorld world;
    DiscoveryReport report;
    report.locations = {publishedScan(true, ModelID::kimiK3, 1'000'000)};
    world.model->requestRefreshForLocalDivergence(report);
    // Both halves are needed: the source counts a listing as it begins, while the refresh is still
    // in flight, so the count alone would end the wait too early.
    world.harness.main.pumpUntil(
        [&] { return world.source->listings.load() == 1 && !world.model->isRefreshingPublishedModels.get(); });
    world.model->requestRefreshForLocalDivergence(report);
    // Settling gives a second refresh, if one was started by mistake, the chance to reach the
    // source before the count is read.
    world.harness.settle();
    EXPECT_EQ(world.source->listings.load(), 1);
    EXPECT_TRUE(world.model->didRequestPublishedRefreshForLocalDivergence.get());
}

TEST(AppModelPublishedModels, ExistingEntryResolvesAtOnce) {
    PublishedWorld world;
    const auto entry = *world.model->catalogEntry(ModelID::kimiK3);
    // The reference takes its repository value from the entry itself, so it names exactly what the
    // catalog already holds and the source need not be asked.
    const PublishedModelReference existing{ModelID::kimiK3, "K3",
                                           std::get<ModelSource::HuggingFaceRepo>(entry.descriptor.source.value).repo};
    auto outcome = world.resolve(existing);
    world.harness.main.pumpUntil([&] { return outcome->done; });
    EXPECT_TRUE(outcome->entry);
    EXPECT_EQ(world.source->resolutions.load(), 0);
    EXPECT_TRUE(world.model->publishedResolutionsInFlight.get().empty());
}

TEST(AppModelPublishedModels, TwoResolutionsOfOneReferenceMakeOneCall) {
    PublishedWorld world;
    world.source->holdResolution = true;
    auto first = world.resolve(world.reference);
    // The second request has to arrive while the first is registered as in flight; sent earlier,
    // it would not show that a later caller joins a running call.
    world.harness.main.pumpUntil(
        [&] { return world.model->publishedResolutionsInFlight.get().contains(world.reference); });
    auto second = world.resolve(world.reference);
    // Draining runs what the second request has queued so far. It must still be waiting
    // afterwards, because the source is holding the one call it depends on.
    world.harness.main.drain();
    EXPECT_FALSE(second->done);
    world.source->holdResolution = false;
    world.runUntil([&] { return first->done && second->done; });
    EXPECT_EQ(world.source->resolutions.load(), 1);
    ASSERT_TRUE(first->entry);
    ASSERT_TRUE(second->entry);
    EXPECT_EQ(second->entry->descriptor.id, world.reference.id);
    EXPECT_TRUE(world.model->publishedResolutionsInFlight.get().empty());
}

TEST(AppModelPublishedModels, FailedResolutionIsRecordedAndShared) {
    PublishedWorld world;
    world.source->failResolution = true;
    world.source->holdResolution = true;
    auto first = world.resolve(world.reference);
    world.harness.main.pumpUntil(
        [&] { return world.model->publishedResolutionsInFlight.get().contains(world.reference); });
    auto second = world.resolve(world.reference);
    world.harness.main.drain();
    EXPECT_FALSE(second->done);
    world.source->holdResolution = false;
    world.runUntil([&] { return first->done && second->done; });
    ASSERT_TRUE(first->error);
    ASSERT_TRUE(second->error);
    // The texts are compared and not the pointers, so a waiter may receive an exception object of
    // its own as long as it says the same.
    EXPECT_EQ(publishedErrorText(first->error), publishedErrorText(second->error));
    ASSERT_TRUE(world.model->publishedResolutionFailures.get().contains(world.reference));
    // A plain runtime_error from the source is recorded as a MalformedResponse that carries its
    // message, with the reference as the key.
    EXPECT_EQ(world.model->publishedResolutionFailures.get().at(world.reference),
              CatalogError(CatalogError::MalformedResponse{"hub unreachable"}));
}

TEST(AppModelPublishedModels, CancelledWaitLeavesNoFailure) {
    PublishedWorld world;
    world.source->holdResolution = true;
    auto first = world.resolve(world.reference);
    world.harness.main.pumpUntil(
        [&] { return world.model->publishedResolutionsInFlight.get().contains(world.reference); });
    auto waiting = std::make_shared<PublishedWorld::Outcome>();
    // This request joins the one in flight. Cancelling its task ends this wait, while the shared
    // call stays parked and goes on serving the first caller.
    auto task =
        world.model->resolvePublishedModel(world.reference, [waiting](const auto& entry, std::exception_ptr error) {
            waiting->entry = entry;
            waiting->error = error;
            waiting->done = true;
        });
    world.harness.main.drain();
    task->cancel();
    world.runUntil([&] { return waiting->done; });
    ASSERT_TRUE(waiting->error);
    EXPECT_THROW(std::rethrow_exception(waiting->error), CancellationError);
    EXPECT_TRUE(world.model->publishedResolutionFailures.get().empty());
    // The parked call spins until the flag is cleared, so it has to be released, and the first
    // caller awaited, before the world is torn down.
    world.source->holdResolution = false;
    world.harness.main.pumpUntil([&] { return first->done; });
}

TEST(AppModelPublishedModels, Qwen4RepositoryBindsFromItsPinnedReferenceOnly) {
    auto binding = std::make_shared<Qwen4Binding>(nullptr, nullptr);
    PublishedWorld world(ModelCatalogSnapshot::Origin::cached, binding);
    const auto pinned = Qwen4Publication::repoRef();
    ASSERT_TRUE(pinned);
    // The repository name is the pinned one and just the forty-letter part beside it is made up,
    // so a check on the name alone would let this reference through.
    const PublishedModelReference other{
        ModelID::qwen4_35bA3b, std::string(Qwen4Publication::displayName), {pinned->repoID, std::string(40, 'd')}};
    auto outcome = world.resolve(other);
    world.harness.main.pumpUntil([&] { return outcome->done; });
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(
        world.model->publishedResolutionFailures.get().at(other),
        CatalogError(CatalogError::MalformedResponse{pinned->repoID + " is bound from its pinned publication only"}));
    EXPECT_EQ(world.source->resolutions.load(), 0);
}

TEST(AppModelPublishedModels, LocalResolutionSkipsRetainedAndOverflowedCopiesAndRunsOncePerRefresh) {
    PublishedWorld world;
    auto snapshot = world.model->snapshot.get();
    EXPECT_TRUE(world.model->needsLocalResolution(world.reference, snapshot, {}));  // not described at all
    const auto entry = *world.model->catalogEntry(ModelID::kimiK3);
    const PublishedModelReference k3{ModelID::kimiK3, "K3",
                                     std::get<ModelSource::HuggingFaceRepo>(entry.descriptor.source.value).repo};
    // One file gives no reason to resolve, and an overflowed copy is passed over even at 1,000,000
    // files. The last case differs from hasLocalDivergence: there an unmounted location is
    // ignored, here it still asks for a resolution.
    EXPECT_FALSE(world.model->needsLocalResolution(k3, snapshot, {publishedScan(true, ModelID::kimiK3, 1)}));
    EXPECT_FALSE(
        world.model->needsLocalResolution(k3, snapshot, {publishedScan(true, ModelID::kimiK3, 1'000'000, true)}));
    EXPECT_TRUE(world.model->needsLocalResolution(k3, snapshot, {publishedScan(false, ModelID::kimiK3, 1'000'000)}));

    // Setting the list by hand gives resolvePublishedModels the reference behind the id without a
    // listing.
    world.model->publishedModels.set({world.reference});
    world.model->resolvePublishedModels({world.reference.id}, {});
    // The count rises as the call starts, so the in-flight set must be empty too. Otherwise the
    // second pass could be held back by the running call and would prove nothing about a finished
    // one.
    world.runUntil([&] {
        return world.source->resolutions.load() == 1 && world.model->publishedResolutionsInFlight.get().empty();
    });
    world.model->resolvePublishedModels({world.reference.id}, {});
    world.harness.settle();
    EXPECT_EQ(world.source->resolutions.load(), 1);
    EXPECT_TRUE(world.model->catalogEntry(world.reference).has_value());
}

}  // namespace
}  // namespace corvane
