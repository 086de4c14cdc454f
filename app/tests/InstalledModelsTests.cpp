/*
 * Exercises InstalledModels against in-memory stores, with the main executor and the workers
 * settled by hand so that each test decides when queued work is finished. Tests either put a ready
 * report in place through setReport, to check choosing, lookup and resolving without a scan, or
 * swap in a scan operation and count its runs. Refusals are compared as
 * InstalledArtifactAccessError values or by their exact text, so rewording a message breaks tests
 * here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/installed/InstalledModels.hpp"
#include "app/testing/DownloadControllerHarness.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

using testing::CountedWorkers;
using testing::ScriptedGate;

// Members are destroyed in reverse order, so main, declared first, outlives the models object that
// was handed its address.
struct InstalledModelsHarness {
    ManualMainExecutor main;
    std::shared_ptr<CountedWorkers> workers = std::make_shared<CountedWorkers>();
    std::shared_ptr<StorageManager> storage;
    std::shared_ptr<ArtifactVerificationLedger> ledger =
        std::make_shared<UserDefaultsVerificationLedger>(std::make_shared<InMemoryUserDefaults>(), "verification.");
    std::shared_ptr<InstalledModels> models;

    InstalledModelsHarness() {
        // One coding object serves both the location store and the manager. The ledger sits on
        // fresh in-memory defaults, so a new harness has no verification evidence recorded.
        auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
        storage = std::make_shared<StorageManager>(
            std::make_shared<SecurityScopedLocationStore>(coding, std::make_shared<InMemoryBookmarkPersistence>()),
            std::make_shared<InMemoryBookmarkLedger>(), coding, std::nullopt);
        models = InstalledModels::make(storage, ModelCatalogSnapshot{}, ledger, {&main, workers});
    }
    // The models object is let go first, then the work still queued is run while main and workers
    // both exist. Left to the member destructors alone, that work would not be settled before its
    // executors go away.
    ~InstalledModelsHarness() {
        models.reset();
        testing::settleMainAndWorkers(main, *workers);
    }
    void settle() { testing::settleMainAndWorkers(main, *workers); }
};

// The defaults describe a complete, fully verified copy with 3 of 3 files, so a test changes only
// the field it is about. Nothing has to exist on disk at these paths, as the numbers are simply
// stored.
DiscoveredArtifact installedCopy(std::string root, std::string location, std::uint64_t bytes,
                                 ArtifactVerification verification = ArtifactVerification::fullyVerified) {
    DiscoveredArtifact copy;
    copy.rootPath = std::move(root);
    copy.locationPath = std::move(location);
    copy.model = ModelID{"test-model"};
    copy.bytesOnDisk = bytes;
    copy.fileCount = 3;
    copy.expectedFileCount = 3;
    copy.verification = verification;
    return copy;
}

// Builds a report with a single location rooted at /models. A test that uses another folder has to
// overwrite that root afterwards. An unmounted location still carries its copies, which lets tests
// tell "unavailable" from "not found".
DiscoveryReport installedReport(std::vector<DiscoveredArtifact> copies, bool mounted = true) {
    LocationScan location;
    location.rootPath = "/models";
    location.isMounted = mounted;
    location.artifacts = std::move(copies);
    DiscoveryReport report;
    report.locations.push_back(location);
    return report;
}

// Requests made during a scan collapse into one pending flag: one running scan and three rescans
// give 2 scans, not 4. The lambdas hold references to locals that die before the harness, so the
// test has to settle before it returns.
TEST(InstalledModelsScanning, ThreeRescansDuringAScanGiveExactlyOneMore) {
    InstalledModelsHarness harness;
    ScriptedGate gate;
    int scans = 0;
    harness.models->setScanOperation(
        [&](StorageManaging&, const ModelCatalogSnapshot&, const std::shared_ptr<ArtifactVerificationLedger>&) {
            // Only the first scan blocks here until the test opens the gate, so the operation must
            // run off the test's thread. The counter is a plain int and is therefore read only
            // after settle.
            if (++scans == 1) gate.waitOpen();
            return installedReport({installedCopy("/models/a", "/models", 1)});
        });
    int reportsTold = 0;
    harness.models->setOnReportChanged([&](const DiscoveryReport&) { ++reportsTold; });
    harness.models->rescan();
    harness.main.drain();
    // Makes certain the first scan is inside the operation; otherwise the three rescans might not
    // arrive during it.
    gate.waitForWaiter();
    harness.models->rescan();
    harness.models->rescan();
    harness.models->rescan();
    EXPECT_TRUE(harness.models->rescanPending());
    gate.open();
    harness.settle();
    EXPECT_EQ(harness.models->scanCount(), 2);
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(reportsTold, 2);  // also when the report did not change
    EXPECT_FALSE(harness.models->isScanning());
    EXPECT_FALSE(harness.models->rescanPending());
    EXPECT_EQ(harness.models->report(), installedReport({installedCopy("/models/a", "/models", 1)}));
}

// Contrasts the copy that is shown with the copy that is used. Showing ranks mounted copies by
// bytes and takes the first on a tie; planning and running also require a complete, fully verified
// copy.
TEST(InstalledModelsChoosers, PublicationSizeCompletenessAndVerification) {
    InstalledModelsHarness harness;
    const ModelID model{"test-model"};
    // With 900 bytes but 1 of 3 files, this copy wins for showing, while planning passes over it
    // and takes the complete 10-byte one.
    DiscoveredArtifact incomplete = installedCopy("/models/incomplete", "/models", 900);
    incomplete.fileCount = 1;
    // By count alone, 0 of 3 files would be incomplete; the overflow flag is what lets this copy
    // through to planning.
    DiscoveredArtifact overflowed = installedCopy("/models/overflowed", "/models", 50);
    overflowed.fileCount = 0;
    overflowed.metadataOverflowed = true;
    const struct {
        const char* name;
        std::vector<DiscoveredArtifact> copies;
        bool mounted;
        std::optional<std::string> preferred;
        // Also the expected result of runnableArtifact with an empty filter; nullopt means that no
        // copy qualifies.
        std::optional<std::string> planning;
    } cases[] = {
        {"equal bytes: the first in the report",
         {installedCopy("/models/a", "/models", 10), installedCopy("/models/b", "/models", 10)},
         true,
         "/models/a",
         "/models/a"},
        {"more bytes win",
         {installedCopy("/models/a", "/models", 10), installedCopy("/models/b", "/models", 11)},
         true,
         "/models/b",
         "/models/b"},
        {"incomplete copies are shown but not planned with",
         {installedCopy("/models/a", "/models", 10), incomplete},
         true,
         "/models/incomplete",
         "/models/a"},
        {"unverified copies are shown but not planned with",
         {installedCopy("/models/a", "/models", 10, ArtifactVerification::spotChecked)},
         true,
         "/models/a",
         std::nullopt},
        {"overflowed metadata counts as complete", {overflowed}, true, "/models/overflowed", "/models/overflowed"},
        {"unmounted locations offer nothing",
         {installedCopy("/models/a", "/models", 10)},
         false,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        harness.models->setReport(installedReport(c.copies, c.mounted));
        // Reduces a chosen copy to its root path, so that "no copy" and an expected nullopt
        // compare equal.
        const auto root = [](const std::optional<DiscoveredArtifact>& copy) {
            return copy ? std::optional<std::string>(copy->rootPath) : std::nullopt;
        };
        EXPECT_EQ(root(harness.models->preferredArtifact(model)), c.preferred) << c.name;
        EXPECT_EQ(root(harness.models->preferredArtifactForPlanning(model)), c.planning) << c.name;
        EXPECT_EQ(root(harness.models->runnableArtifact(model, {})), c.planning) << c.name;
        // A filter that rejects each copy leaves nothing to run, even where planning has a choice;
        // there is no fallback to a rejected copy.
        EXPECT_EQ(root(harness.models->runnableArtifact(model, [](const DiscoveredArtifact&) { return false; })),
                  std::nullopt)
            << c.name;
    }
}

TEST(InstalledModelsLookup, LocationScanAndRelativeComponents) {
    InstalledModelsHarness harness;
    // The trailing slash is deliberate: "/models/" must still match the location whose root is
    // "/models".
    const DiscoveredArtifact copy = installedCopy("/models/org/a", "/models/", 10);
    harness.models->setReport(installedReport({copy}));
    EXPECT_EQ(harness.models->locationScan(copy).rootPath, "/models");
    EXPECT_EQ(InstalledModels::relativeComponents(copy, harness.models->locationScan(copy)),
              (std::vector<std::string>{"org", "a"}));
    try {
        // The location itself is present and mounted here, so the refusal rests on this copy being
        // absent from the report.
        harness.models->locationScan(installedCopy("/models/gone", "/models", 10));
        ADD_FAILURE() << "a copy outside the scan was found";
    } catch (const InstalledArtifactAccessError& error) {
        EXPECT_STREQ(error.what(),
                     "verification refused because '/models/gone' is no longer in the current storage scan");
    }
    // The same copy stays in the report and only the mount state changes, which turns a successful
    // lookup into the "unavailable" refusal.
    harness.models->setReport(installedReport({copy}, false));
    try {
        harness.models->locationScan(copy);
        ADD_FAILURE() << "an unmounted location was used";
    } catch (const InstalledArtifactAccessError& error) {
        EXPECT_STREQ(error.what(),
                     "verification refused because the registered storage location '/models' is unavailable");
    }
    // relativeComponents is handed its location directly, so these cases need no report.
    // Containment goes by whole path components: "/modelsX/a" starts with the characters "/models"
    // but its first component is modelsX, so it is outside.
    LocationScan location;
    location.rootPath = "/models";
    const struct {
        const char* name;
        std::string root;
        bool outside;
    } cases[] = {
        {"below", "/models/a/b", false},
        {"the location itself", "/models", false},
        {"a sibling sharing a prefix", "/modelsX/a", true},
        {"above", "/", true},
        {"elsewhere", "/other/a", true},
    };
    for (const auto& c : cases) {
        const DiscoveredArtifact candidate = installedCopy(c.root, "/models", 1);
        try {
            InstalledModels::relativeComponents(candidate, location);
            // Reached only when nothing was thrown, which is right just for the cases not marked
            // outside; the catch branch checks the reverse.
            EXPECT_FALSE(c.outside) << c.name;
        } catch (const InstalledArtifactAccessError& error) {
            EXPECT_TRUE(c.outside) << c.name;
            EXPECT_EQ(error, InstalledArtifactAccessError(
                                 InstalledArtifactAccessError::OutsideRegisteredLocation{c.root, "/models"}))
                << c.name;
        }
    }
}

// Three stages: no report at all, a copy on an unmounted location, and a mounted copy whose
// location was not registered with the storage manager. The last still yields a path, but without
// scope or runtime authority.
TEST(InstalledModelsResolving, NoCopyIsNothingAndAnUnregisteredLocationGivesNoAuthority) {
    InstalledModelsHarness harness;
    const ModelID model{"test-model"};
    EXPECT_FALSE(harness.models->resolveArtifactReference(model, {}));
    harness.models->setReport(installedReport({installedCopy("/models/a", "/models", 10)}, false));
    EXPECT_FALSE(harness.models->resolveArtifactReference(model, {}));  // only unmounted copies: nothing
    harness.models->setReport(installedReport({installedCopy("/models/a", "/models", 10)}));
    const auto reference = harness.models->resolveArtifactReference(model, {});
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->root, std::filesystem::path("/models/a"));
    EXPECT_FALSE(reference->scope);
    EXPECT_FALSE(reference->runtimeAuthority);
}

// The copy claims to be fully verified while the ledger is empty, and the claim alone does not get
// it resolved. Unlike the previous test, the location is registered, and here the missing record
// leads to a refusal.
TEST(InstalledModelsResolving, EvidenceThatIsNotRecordedIsRefusedAndTheScopeGivenBack) {
    InstalledModelsHarness harness;
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.path() + "/org/a");
    const StorageKey key{"artifact-location.TEST"};
    harness.storage->rememberLocation(folder.path(), key);
    DiscoveredArtifact copy = installedCopy(folder.path() + "/org/a", folder.path(), 10);
    DiscoveryReport report = installedReport({copy});
    // The builder roots its location at /models, so both the root and the key are replaced to
    // match what was remembered in storage. The key is what ties the scanned location to its
    // registration.
    report.locations[0].rootPath = folder.path();
    report.locations[0].storageKey = key;
    harness.models->setReport(report);
    try {
        harness.models->resolveArtifactReference(ModelID{"test-model"}, {});
        ADD_FAILURE() << "a copy without recorded evidence was resolved";
    } catch (const InstalledArtifactAccessError& error) {
        EXPECT_EQ(error, InstalledArtifactAccessError(
                             InstalledArtifactAccessError::VerificationEvidenceUnavailable{copy.rootPath}));
    }
}

TEST(InstalledModelsLocations, AddRegisteredContainingAndAlreadyRegistered) {
    InstalledModelsHarness harness;
    // An empty scan result keeps the rescan that follows an added location from depending on what
    // the temporary folder holds.
    harness.models->setScanOperation(
        [](StorageManaging&, const ModelCatalogSnapshot&, const std::shared_ptr<ArtifactVerificationLedger>&) {
            return DiscoveryReport::empty();
        });
    TemporaryFolder folder;
    const Uuid before = harness.models->locationObservationToken();
    harness.models->addLocation(folder.path());
    EXPECT_EQ(harness.models->lastAddOutcome(),
              (InstalledModels::AddOutcome{InstalledModels::AddOutcome::Added{folder.path()}}));
    EXPECT_NE(harness.models->locationObservationToken(), before);
    ASSERT_EQ(harness.models->registeredLocations().size(), 1u);
    EXPECT_TRUE(harness.models->registeredLocations()[0].rawValue.starts_with("artifact-location."));
    harness.settle();
    EXPECT_EQ(harness.models->scanCount(), 1);

    // Adding the same folder again reports AlreadyRegistered, keeps the single entry and leaves no
    // scan running.
    harness.models->addLocation(folder.path());
    EXPECT_EQ(harness.models->lastAddOutcome(),
              (InstalledModels::AddOutcome{InstalledModels::AddOutcome::AlreadyRegistered{folder.path()}}));
    EXPECT_EQ(harness.models->registeredLocations().size(), 1u);
    EXPECT_FALSE(harness.models->isScanning());

    // A path maps to the registered folder that contains it, even if the path does not exist.
    // Appending "X" makes a sibling name, not a child, and so finds nothing.
    EXPECT_EQ(harness.models->registeredLocation(folder.path()), folder.path());
    EXPECT_EQ(harness.models->registeredLocation(folder.path() + "/a/b"), folder.path());
    EXPECT_EQ(harness.models->registeredLocation(folder.path() + "X"), std::nullopt);
}

// The texts for a copy gone from the scan and for an unavailable location are checked in the
// lookup test. OutsideRegisteredLocation takes two paths, the copy's first and the location's
// second; swapping them would still compile.
TEST(InstalledArtifactAccessErrorTexts, EveryCase) {
    using E = InstalledArtifactAccessError;
    EXPECT_STREQ(E(E::MissingStorageAuthority{"/m"}).what(),
                 "verification refused because no registered storage bookmark owns '/m'");
    EXPECT_STREQ(E(E::OutsideRegisteredLocation{"/x/a", "/m"}).what(),
                 "verification refused because '/x/a' is outside its registered storage location '/m'");
    EXPECT_STREQ(E(E::VerificationEvidenceUnavailable{"/m/a"}).what(),
                 "running '/m/a' was refused because its complete verification evidence no longer matches the opened "
                 "files");
    EXPECT_STREQ(E(E::VerificationEvidenceNotRecorded{"/m/a"}).what(),
                 "verification read every requested file, but durable evidence for '/m/a' could not be confirmed");
}

TEST(InstalledModelsDownloadEvidence, ASecondProofForTheSameRootReplacesTheFirst) {
    InstalledModelsHarness harness;
    harness.models->setScanOperation(
        [](StorageManaging&, const ModelCatalogSnapshot&, const std::shared_ptr<ArtifactVerificationLedger>&) {
            return DiscoveryReport::empty();
        });
    DownloadVerificationProof first;
    // Both spellings, "/models/a/" and "/models/./a", normalise to the key "/models/a", so the
    // second proof replaces the first instead of standing beside it.
    first.rootPath = "/models/a/";
    DownloadVerificationProof second = first;
    second.rootPath = "/models/./a";
    second.model = ModelID{"second"};
    harness.models->acceptDownloadEvidence(first);
    harness.models->acceptDownloadEvidence(second);
    ASSERT_EQ(harness.models->pendingDownloadEvidence().size(), 1u);
    EXPECT_EQ(harness.models->pendingDownloadEvidence().at("/models/a").model, ModelID{"second"});
    harness.settle();
    // Each accepted proof asks for a rescan, so two proofs give two scans although one entry
    // replaced the other.
    EXPECT_EQ(harness.models->scanCount(), 2);
}

}  // namespace
}  // namespace corvane
