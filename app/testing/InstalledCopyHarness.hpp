// A registry of installed models over one registered temporary folder that holds one copy,
// "org/model" with two files, and a scan that reports it; the main executor is pumped by the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <variant>

#include "app/installed/InstalledModels.hpp"
#include "app/testing/DownloadControllerHarness.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"

namespace corvane::testing {

// A registry over one registered temporary folder holding one copy "org/model" with two files.
struct InstalledCopyHarness {
    ManualMainExecutor main;
    std::shared_ptr<CountedWorkers> workers = std::make_shared<CountedWorkers>();
    TemporaryFolder folder;
    std::shared_ptr<StorageManager> storage;
    std::shared_ptr<ArtifactVerificationLedger> ledger =
        std::make_shared<UserDefaultsVerificationLedger>(std::make_shared<InMemoryUserDefaults>(), "verification.");
    std::shared_ptr<InstalledModels> models;
    DiscoveredArtifact copy;
    int scans = 0;

    InstalledCopyHarness() {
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
    ~InstalledCopyHarness() {
        models.reset();
        settleMainAndWorkers(main, *workers);
    }
    // Runs main-executor work and worker calls until neither is left.
    void settle() { settleMainAndWorkers(main, *workers); }
    // Runs the removal to its end; the receipt, or the error's text.
    std::variant<ArtifactRemovalReceipt, std::string> remove() {
        std::optional<std::variant<ArtifactRemovalReceipt, std::string>> result;
        auto task = models->removeCopy(
            copy, [&](const std::optional<ArtifactRemovalReceipt>& receipt, const std::exception_ptr& failure) {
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
        settle();
        return *result;
    }

    DiscoveryReport models_report;
};

}  // namespace corvane::testing
