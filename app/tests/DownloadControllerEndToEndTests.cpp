#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/downloads/DownloadController.hpp"
#include "app/installed/InstalledModels.hpp"
#include "app/testing/DownloadControllerHarness.hpp"
#include "app/testing/StandInDownloadEvidence.hpp"
#include "downloads/run/JobRun.hpp"
#include "downloads/testing/HubJobFixture.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {
namespace {

// The repository's bytes: its two payload files, "config.json" and "index.json".
constexpr std::uint64_t kEndToEndBytes = 100'120 + 29;

// A controller over the real download manager, fetching a small generated repository from the
// hub stand-in on 127.0.0.1.
class DownloadControllerEndToEnd : public HubJobFixture {
protected:
    ManualMainExecutor main;
    std::shared_ptr<testing::CountedWorkers> workers = std::make_shared<testing::CountedWorkers>();

    void SetUp() override {
        run = jobRun(seams());
        testing::StandInRepository repository{"owner/model", kStandInRevision, {}};
        // The index names the repository, so a scan recognises the copy as the catalog's model.
        contents["index.json"] = R"({"source_repo":"owner/model"})";
        for (const auto& [path, size] : std::vector<std::pair<std::string, std::uint64_t>>{
                 {"weights/part-1.bin", 70'000}, {"weights/part-2.bin", 30'000}, {"config.json", 120}}) {
            contents[path] = contentOf(path, size);
        }
        for (const auto& [path, bytes] : contents) {
            // Payload files as large-file objects (SHA-256), metadata as plain git files (blob SHA-1).
            repository.files.push_back(path.starts_with("weights/") ? testing::StandInFile::lfs(path, bytes)
                                                                    : testing::StandInFile::git(path, bytes));
        }
        standIn.addRepository(repository);
    }

    void TearDown() override {
        testing::settleMainAndWorkers(main, *workers);
        HubJobFixture::TearDown();
    }

    std::shared_ptr<DownloadController> makeController() {
        CatalogEntry entry;
        entry.descriptor.id = ModelID{"test-model"};
        entry.descriptor.source = ModelSource::huggingFaceRepo({"owner/model", kStandInRevision});
        DownloadControllerEnvironment environment;
        environment.executors = {&main, workers};
        // The manager outlives every controller of the test.
        std::shared_ptr<DownloadManaging> service(std::shared_ptr<void>(), manager.get());
        return DownloadController::make(entry, service, environment);
    }

    // Runs the main executor until the controller hands a download on or fails.
    bool pumpUntilHandedOnOrFailed(const DownloadController& controller, const int& handedOn) {
        return main.pumpUntil(
            [&] { return handedOn > 0 || std::holds_alternative<DownloadState::Failed>(controller.state().value); });
    }

    // The transfer ended ready in the model folder and handed on once, with a proof of every file.
    void expectReadyInTheModelFolder(const DownloadController& controller, int handedOn,
                                     const std::optional<DownloadVerificationProof>& proof) {
        EXPECT_EQ(controller.destinationPath(), destination());
        EXPECT_EQ(controller.state(), (DownloadState{DownloadState::Ready{kEndToEndBytes, 4}}))
            << controller.state().statusLine() << " / " << controller.operationError().value_or("");
        EXPECT_EQ(handedOn, 1);
        ASSERT_TRUE(proof);
        EXPECT_EQ(proof->files.size(), 4u);
    }

    // The catalog's entry of the downloaded model, with the plan's totals.
    static ModelCatalogSnapshot catalogOf(const DownloadPlan& planned) {
        ModelDescriptor descriptor;
        descriptor.id = ModelID{"test-model"};
        descriptor.displayName = "Test model";
        descriptor.source = ModelSource::huggingFaceRepo({"owner/model", kStandInRevision});
        for (const RepoFile& file : planned.files) {
            if (file.isPayload) {
                ++descriptor.payloadFileCount;
                descriptor.payloadBytes += file.sizeBytes;
            } else {
                ++descriptor.metadataFileCount;
                descriptor.metadataBytes += file.sizeBytes;
            }
        }
        ModelCatalogSnapshot catalog;
        catalog.models.push_back(descriptor);
        return catalog;
    }
};

TEST_F(DownloadControllerEndToEnd, ReachesReadyWithAProofOfTheDownload) {
    auto controller = makeController();
    std::optional<DownloadVerificationProof> proof;
    int handedOn = 0;
    controller->setOnArtifactVerified(
        [&](const DownloadJobID&, const std::string&, const std::optional<DownloadVerificationProof>& given) {
            ++handedOn;
            proof = given;
        });
    std::optional<bool> accepted;
    controller->start(folder.path(), scope, options, [&](bool ok) { accepted = ok; });
    // The closing report makes the transfer ready; the finished summary that follows hands it on.
    ASSERT_TRUE(pumpUntilHandedOnOrFailed(*controller, handedOn)) << controller->state().statusLine();
    EXPECT_EQ(accepted, true);
    expectReadyInTheModelFolder(*controller, handedOn, proof);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->rootPath, destination());
    ASSERT_TRUE(controller->jobID());
    startedJobs.push_back(*controller->jobID());
    plan = *controller->plan();
}

TEST_F(DownloadControllerEndToEnd, TheDownloadsProofMakesTheScannedCopyFullyVerifiedAndRunnable) {
    if (!testing::volumeKeepsPersistentIdentities(folder.path())) {
        GTEST_SKIP() << "the temporary folder's volume keeps no persistent identities";
    }
    auto controller = makeController();
    std::optional<DownloadVerificationProof> proof;
    controller->setOnArtifactVerified([&](const DownloadJobID&, const std::string&,
                                          const std::optional<DownloadVerificationProof>& given) { proof = given; });
    controller->start(folder.path(), scope, options);
    ASSERT_TRUE(main.pumpUntil([&] {
        return proof.has_value() || std::holds_alternative<DownloadState::Failed>(controller->state().value);
    })) << controller->state().statusLine();
    ASSERT_TRUE(proof) << controller->state().statusLine() << " / " << controller->operationError().value_or("");
    ASSERT_TRUE(controller->jobID());
    startedJobs.push_back(*controller->jobID());
    plan = *controller->plan();

    // The installed models over the chosen folder, registered as a model folder; the download's
    // proof is recorded by the verifier, which reads the published tree from the stand-in.
    const ModelCatalogSnapshot catalog = catalogOf(plan);
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    auto storage = std::make_shared<StorageManager>(
        std::make_shared<SecurityScopedLocationStore>(coding, std::make_shared<InMemoryBookmarkPersistence>()),
        std::make_shared<InMemoryBookmarkLedger>(), coding, std::nullopt);
    std::shared_ptr<ArtifactVerificationLedger> ledger =
        std::make_shared<UserDefaultsVerificationLedger>(std::make_shared<InMemoryUserDefaults>(), "verification.");
    auto models = InstalledModels::make(storage, catalog, ledger, {&main, workers});
    models->setDownloadEvidenceOperation(testing::standInDownloadEvidence(ledger, catalog, standIn.baseURL()));
    models->addLocation(folder.path());
    models->acceptDownloadEvidence(*proof);
    // The scan finds the copy, the proof is recorded, and the scan after it reads the record.
    ASSERT_TRUE(main.pumpUntil([&] {
        return models->pendingDownloadEvidence().empty() && !models->isScanning() && models->scanCount() >= 2;
    }));
    testing::settleMainAndWorkers(main, *workers);
    ASSERT_EQ(models->report().locations.size(), 1u);
    ASSERT_EQ(models->report().locations[0].artifacts.size(), 1u);
    const DiscoveredArtifact copy = models->report().locations[0].artifacts[0];
    EXPECT_EQ(copy.rootPath, destination());
    EXPECT_EQ(copy.model, ModelID{"test-model"});
    EXPECT_EQ(copy.verification, ArtifactVerification::fullyVerified)
        << (models->verificationOutcome().contains(copy.rootPath) ? models->verificationOutcome().at(copy.rootPath)
                                                                  : std::string("no outcome"));

    const auto reference = models->resolveArtifactReference(ModelID{"test-model"}, {});
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->root, std::filesystem::path(destination()));
    ASSERT_TRUE(reference->runtimeAuthority);
    auto paths = reference->runtimeAuthority->verifiedRepositoryPaths();
    EXPECT_EQ(paths,
              (std::vector<std::string>{"config.json", "index.json", "weights/part-1.bin", "weights/part-2.bin"}));
    if (reference->scope) reference->scope->release();
    models.reset();
    testing::settleMainAndWorkers(main, *workers);
}

TEST_F(DownloadControllerEndToEnd, ACutTransferIsInterruptedAndResumeCarriesItToReady) {
    // Every request of one payload file is cut off part-way until the script is cleared.
    standIn.setResolveScript("owner/model",
                             [](const std::string& path, std::size_t) -> std::optional<testing::StandInResolveFault> {
                                 if (path != "weights/part-1.bin") return std::nullopt;
                                 testing::StandInResolveFault fault;
                                 fault.cutAfter = 1000;
                                 return fault;
                             });
    auto controller = makeController();
    int handedOn = 0;
    controller->setOnArtifactVerified(
        [&](const DownloadJobID&, const std::string&, const std::optional<DownloadVerificationProof>&) { ++handedOn; });
    controller->start(folder.path(), scope, options);
    ASSERT_TRUE(main.pumpUntil([&] {
        return std::holds_alternative<DownloadState::Interrupted>(controller->state().value) ||
               std::holds_alternative<DownloadState::Failed>(controller->state().value);
    })) << controller->state().statusLine();
    EXPECT_TRUE(std::holds_alternative<DownloadState::Interrupted>(controller->state().value))
        << controller->state().statusLine();
    EXPECT_TRUE(controller->lastError());
    ASSERT_TRUE(controller->jobID());
    startedJobs.push_back(*controller->jobID());
    plan = *controller->plan();

    // The service ended the job as failed and resumes only paused jobs, so the controller goes on
    // with a new job over the same folder, which keeps what the first one fetched.
    const DownloadJobID first = *controller->jobID();
    ASSERT_TRUE(main.pumpUntil([&] { return controller->keptFiles().has_value(); }));
    EXPECT_EQ(controller->keptFiles()->plannedFileCount, 4);
    standIn.setResolveScript("owner/model", {});
    std::optional<DownloadVerificationProof> proof;
    controller->setOnArtifactVerified(
        [&](const DownloadJobID&, const std::string&, const std::optional<DownloadVerificationProof>& given) {
            ++handedOn;
            proof = given;
        });
    std::vector<DownloadJobID> registered;
    controller->setOnJobRegistered([&](const DownloadJobID& job) { registered.push_back(job); });
    // Files the first job finished are not fetched again.
    std::vector<std::string> finished;
    for (const auto& [path, bytes] : contents) {
        if (std::filesystem::exists(destination() + "/" + path)) finished.push_back(path);
    }
    EXPECT_FALSE(finished.empty());
    const std::size_t requestsBefore = resolvedPaths().size();
    controller->resume();
    ASSERT_TRUE(pumpUntilHandedOnOrFailed(*controller, handedOn)) << controller->state().statusLine();
    ASSERT_TRUE(controller->jobID());
    startedJobs.push_back(*controller->jobID());
    EXPECT_NE(*controller->jobID(), first);
    EXPECT_EQ(registered, std::vector<DownloadJobID>{*controller->jobID()});
    expectReadyInTheModelFolder(*controller, handedOn, proof);
    EXPECT_EQ(manager->jobView(first)->runState, JobState::failed);
    const auto requested = resolvedPaths();
    for (std::size_t i = requestsBefore; i < requested.size(); ++i) {
        EXPECT_EQ(std::count(finished.begin(), finished.end(), requested[i]), 0) << requested[i];
    }
}

}  // namespace
}  // namespace corvane
