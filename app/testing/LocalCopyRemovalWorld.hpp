// A state object over one local copy of a model in a temporary folder, whose removal succeeds
// without touching the disk: for the tests of removing a copy, from the state object and the views.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/testing/AppStateHarness.hpp"

namespace corvane::testing {

// Members are destroyed in reverse order, so the world lets go of its model first, then the
// folder, and last the harness with the main executor and workers.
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
        // The same key goes into the scanned location below, so the remembered folder and the
        // reported one match.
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
        // The lambda holds its own copy of the report, so a scan after a removal still lists the
        // copy.
        installed->setScanOperation([report](StorageManaging&, const ModelCatalogSnapshot&,
                                             const std::shared_ptr<ArtifactVerificationLedger>&) { return report; });
        installed->setReport(report);
        // The receipt is made up: its 12345 has no link to the 100-byte file, which stays on disk.
        installed->setRemovalOperation([](const ArtifactVerificationRoot& root) {
            return ArtifactRemovalReceipt{root.rootURL(), 12345, 0};
        });
        // The arguments are complete before make() is called, and orchestration is connected only
        // once the model exists.
        harness.arguments.installed = installed;
        model = harness.make();
        model->connectOrchestration();
    }

    // Starts the removal and pumps the main executor until the callback has stored its result. The
    // optional keeps "no answer came" (empty) apart from "the removal was refused or failed"
    // (false).
    std::optional<bool> remove() {
        std::optional<bool> removed;
        model->removeLocalCopy(copy, [&](bool result) { removed = result; });
        harness.main.pumpUntil([&] { return removed.has_value(); });
        return removed;
    }
};

}  // namespace corvane::testing
