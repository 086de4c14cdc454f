// The state object's removal of a local copy: a refusal kept as the outcome, and a removal that
// forgets the copy's transfers and reports what it removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/testing/AppStateHarness.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

struct RemovalStateWorld {
    AppStateHarness harness;
    TemporaryFolder folder{"corvane-state-removal-"};
    DiscoveredArtifact copy;
    std::shared_ptr<AppModel> model;

    RemovalStateWorld() {
        harness.arguments.snapshot =
            AppStateHarness::fixtureSnapshot({ModelID::deepseekV41Flash}, ModelCatalogSnapshot::Origin::cached);
        auto installed = InstalledModels::make(
            harness.storage, ModelCatalogSnapshot{},
            std::make_shared<UserDefaultsVerificationLedger>(std::make_shared<InMemoryUserDefaults>(), "verification."),
            {&harness.main, harness.workers});
        std::filesystem::create_directories(folder.path() + "/v41");
        std::ofstream(folder.path() + "/v41/a.bin") << std::string(100, 'a');
        const StorageKey key{"artifact-location.STATE-REMOVAL"};
        harness.storage->rememberLocation(folder.path(), key);
        copy.rootPath = folder.path() + "/v41";
        copy.locationPath = folder.path();
        copy.model = ModelID::deepseekV41Flash;
        LocationScan location;
        location.rootPath = folder.path();
        location.isMounted = true;
        location.storageKey = key;
        location.artifacts = {copy};
        DiscoveryReport report;
        report.locations = {location};
        installed->setScanOperation([report](StorageManaging&, const ModelCatalogSnapshot&,
                                             const std::shared_ptr<ArtifactVerificationLedger>&) { return report; });
        installed->setReport(report);
        installed->setRemovalOperation([](const ArtifactVerificationRoot& root) {
            return ArtifactRemovalReceipt{root.rootURL(), 12345, 0};
        });
        harness.arguments.installed = installed;
        model = harness.make();
        model->connectOrchestration();
    }

    std::optional<bool> remove() {
        std::optional<bool> removed;
        model->removeLocalCopy(copy, [&](bool result) { removed = result; });
        harness.main.pumpUntil([&] { return removed.has_value(); });
        return removed;
    }
};

TEST(AppModelLocalCopyRemoval, RefusalBecomesTheOutcome) {
    RemovalStateWorld world;
    world.model->isRecoveringDownloads.set(true);
    EXPECT_EQ(world.remove(), false);
    EXPECT_EQ(world.model->removalOutcome(world.copy), "Wait for saved downloads to finish restoring.");
    EXPECT_EQ(world.model->localCopyRemovalInFlight.get(), std::nullopt);
}

TEST(AppModelLocalCopyRemoval, RemovalForgetsTheCopysTransfersAndReportsTheCount) {
    RemovalStateWorld world;
    const auto job = DownloadJobID::random();
    auto controller = world.model->makeDownloadController(*world.model->catalogEntry(ModelID::deepseekV41Flash));
    controller->setJobID(job);
    controller->setState(DownloadState{DownloadState::Cancelled{}});
    controller->setDestinationPath(world.copy.rootPath + "/");
    world.model->downloadJobs.edit([&](auto& jobs) { jobs[job] = controller; });
    EXPECT_EQ(world.model->removalBlocker(world.copy), std::nullopt);
    EXPECT_EQ(world.remove(), true);
    EXPECT_EQ(world.model->removalOutcome(world.copy), "Removed not measured in 12,345 items.");
    EXPECT_FALSE(world.model->downloadJobs.get().contains(job));
    EXPECT_EQ(world.model->localCopyRemovalInFlight.get(), std::nullopt);
}

}  // namespace
}  // namespace corvane
