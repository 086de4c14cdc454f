#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/installed/InstalledModels.hpp"
#include "app/testing/DownloadControllerHarness.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {
namespace {

// A registry over one registered temporary folder holding one copy "org/model" with two files.
struct InstalledRemovalHarness {
    ManualMainExecutor main;
    std::shared_ptr<testing::CountedWorkers> workers = std::make_shared<testing::CountedWorkers>();
    TemporaryFolder folder;
    std::shared_ptr<StorageManager> storage;
    std::shared_ptr<ArtifactVerificationLedger> ledger =
        std::make_shared<UserDefaultsVerificationLedger>(std::make_shared<InMemoryUserDefaults>(), "verification.");
    std::shared_ptr<InstalledModels> models;
    DiscoveredArtifact copy;
    int scans = 0;

    InstalledRemovalHarness() {
        auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
        storage = std::make_shared<StorageManager>(
            std::make_shared<SecurityScopedLocationStore>(coding, std::make_shared<InMemoryBookmarkPersistence>()),
            std::make_shared<InMemoryBookmarkLedger>(), coding, std::nullopt);
        models = InstalledModels::make(storage, ModelCatalogSnapshot{}, ledger, {&main, workers});
        models->setScanOperation(
            [this](StorageManaging&, const ModelCatalogSnapshot&, const std::shared_ptr<ArtifactVerificationLedger>&) {
                ++scans;
                return models_report;
            });
        std::filesystem::create_directories(folder.path() + "/org/model");
        std::ofstream(folder.path() + "/org/model/a.bin") << std::string(1000, 'a');
        std::ofstream(folder.path() + "/org/model/b.bin") << std::string(500, 'b');
        const StorageKey key{"artifact-location.REMOVAL"};
        storage->rememberLocation(folder.path(), key);
        copy.rootPath = folder.path() + "/org/model";
        copy.locationPath = folder.path();
        copy.model = ModelID{"test-model"};
        LocationScan location;
        location.rootPath = folder.path();
        location.isMounted = true;
        location.storageKey = key;
        location.artifacts = {copy};
        models_report.locations = {location};
        models->setReport(models_report);
    }
    ~InstalledRemovalHarness() {
        models.reset();
        for (;;) {
            workers->waitIdle();
            if (main.drain() == 0 && workers->inFlight() == 0) break;
        }
    }
    // Runs the removal to its end; the receipt, or the error's text.
    std::variant<ArtifactRemovalReceipt, std::string> remove() {
        std::optional<std::variant<ArtifactRemovalReceipt, std::string>> result;
        auto task = models->removeCopy(copy, [&](const std::optional<ArtifactRemovalReceipt>& receipt,
                                                 const std::exception_ptr& failure) {
            if (receipt) {
                result = *receipt;
                return;
            }
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                result = std::string(error.what());
            }
        });
        main.pumpUntil([&] { return result.has_value(); });
        for (;;) {
            workers->waitIdle();
            if (main.drain() == 0 && workers->inFlight() == 0) break;
        }
        return *result;
    }

    DiscoveryReport models_report;
};

TEST(InstalledModelsRemoval, RemovesTheCopyRecordsItsOutcomeAndRescans) {
    InstalledRemovalHarness harness;
    const auto result = harness.remove();
    ASSERT_TRUE(std::holds_alternative<ArtifactRemovalReceipt>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<ArtifactRemovalReceipt>(result).removedRegularFileBytes, 1500u);
    EXPECT_FALSE(std::filesystem::exists(harness.copy.rootPath));
    EXPECT_TRUE(std::filesystem::exists(harness.folder.path() + "/org"));  // nothing outside the copy
    EXPECT_EQ(harness.models->removalOutcome().at(harness.copy.rootPath), "Removed <1 MB from this device.");
    EXPECT_FALSE(harness.models->removalInFlight());
    EXPECT_EQ(harness.scans, 1);
}

TEST(InstalledModelsRemoval, NothingMeasuredReadsNotMeasured) {
    InstalledRemovalHarness harness;
    harness.models->setRemovalOperation([](const ArtifactVerificationRoot& root) {
        return ArtifactRemovalReceipt{root.rootURL(), 0, 0};
    });
    harness.remove();
    EXPECT_EQ(harness.models->removalOutcome().at(harness.copy.rootPath), "Removed not measured from this device.");
}

TEST(InstalledModelsRemoval, ACopyDeletedByHandFailsBeforeAnythingIsDeleted) {
    InstalledRemovalHarness harness;
    std::filesystem::remove_all(harness.copy.rootPath);
    const auto result = harness.remove();
    const std::string expected = InstalledArtifactAccessError::describe(
        InstalledArtifactAccessError::OutsideRegisteredLocation{harness.copy.rootPath, harness.folder.path()});
    EXPECT_EQ(result, (std::variant<ArtifactRemovalReceipt, std::string>(expected)));
    EXPECT_EQ(harness.models->removalOutcome().at(harness.copy.rootPath), expected);
    EXPECT_FALSE(harness.models->removalInFlight());
    EXPECT_EQ(harness.scans, 0);
    EXPECT_TRUE(std::filesystem::exists(harness.folder.path() + "/org"));
}

TEST(InstalledModelsRemoval, CopySwappedForALinkIsNotFollowed) {
    InstalledRemovalHarness harness;
    TemporaryFolder elsewhere;
    std::ofstream(elsewhere.path() + "/keep.bin") << "keep";
    std::filesystem::remove_all(harness.copy.rootPath);
    std::filesystem::create_directory_symlink(elsewhere.path(), harness.copy.rootPath);
    const auto result = harness.remove();
    EXPECT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() + "/keep.bin"));
    EXPECT_FALSE(harness.models->removalInFlight());
}

TEST(InstalledModelsRemoval, RefusalsWhileAVerificationOrAnotherRemovalRuns) {
    InstalledRemovalHarness harness;
    harness.models->setVerificationTask(std::make_shared<MainTaskHandle>());
    harness.models->setVerificationInFlight(std::string("/other/copy"));
    try {
        harness.models->removeCopy(harness.copy);
        ADD_FAILURE() << "removal started during a verification";
    } catch (const InstalledArtifactRemovalError& error) {
        EXPECT_STREQ(error.what(), "removal refused while '/other/copy' is being verified");
    }
    harness.models->setVerificationTask(nullptr);
    harness.models->setRemovalInFlight(std::string("/m/x"));
    try {
        harness.models->removeCopy(harness.copy);
        ADD_FAILURE() << "a second removal started";
    } catch (const InstalledArtifactRemovalError& error) {
        EXPECT_STREQ(error.what(), "removal refused because '/m/x' is already being removed");
    }
    EXPECT_TRUE(harness.models->removalOutcome().empty());
    harness.models->setRemovalInFlight(std::nullopt);
}

TEST(InstalledModelsRemoval, StorageAuthorityRefusal) {
    InstalledRemovalHarness harness;
    EXPECT_EQ(harness.models->storageAuthorityRefusal(harness.copy), std::nullopt);
    DiscoveryReport report = harness.models->report();
    report.locations[0].storageKey.reset();
    harness.models->setReport(report);
    EXPECT_EQ(harness.models->storageAuthorityRefusal(harness.copy),
              "verification refused because no registered storage bookmark owns '" + harness.folder.path() + "'");
}

}  // namespace
}  // namespace corvane
