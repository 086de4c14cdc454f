// A draft of the state object downloads a generated repository from the hub stand-in on 127.0.0.1
// through the real download manager: its job moves to the live jobs, the verified folder is
// registered as a storage location with the download's proof handed on, and once a real scan has
// found the copy and the proof pass has recorded that proof, the model can run on a runtime that
// accepts its index.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"
#include "app/testing/StandInDownloadEvidence.hpp"
#include "downloads/run/JobRun.hpp"
#include "downloads/testing/HubJobFixture.hpp"
#include "runs/mock/MockRunner.hpp"

namespace corvane {
namespace {

const ModelID endToEndModel{"test-model"};
constexpr const char* endToEndRepository = "owner/model";

class AppModelDownloadEndToEnd : public HubJobFixture {
protected:
    void SetUp() override {
        run = jobRun(seams());
        testing::StandInRepository repository{endToEndRepository, kStandInRevision, {}};
        contents["index.json"] = R"({"source_repo":"owner/model"})";
        contents["weights/part-1.bin"] = contentOf("weights/part-1.bin", 50'000);
        contents["config.json"] = contentOf("config.json", 100);
        for (const auto& [path, bytes] : contents)
            repository.files.push_back(path.starts_with("weights/") ? testing::StandInFile::lfs(path, bytes)
                                                                    : testing::StandInFile::git(path, bytes));
        standIn.addRepository(repository);

        descriptor.id = endToEndModel;
        descriptor.displayName = "Test model";
        descriptor.source = ModelSource::huggingFaceRepo({endToEndRepository, kStandInRevision});
        // The published totals the verifier checks the repository's tree against.
        for (const auto& [path, bytes] : contents) {
            if (RepoFile::isPayloadPath(path)) {
                ++descriptor.payloadFileCount;
                descriptor.payloadBytes += bytes.size();
            } else {
                ++descriptor.metadataFileCount;
                descriptor.metadataBytes += bytes.size();
            }
            descriptor.largestFileBytes = std::max<std::uint64_t>(descriptor.largestFileBytes, bytes.size());
        }
        catalog.origin = ModelCatalogSnapshot::Origin::cached;
        catalog.models = {descriptor};
    }
    void TearDown() override {
        state.reset();
        harness.settle();
        HubJobFixture::TearDown();
    }

    // The state object over the fixture's manager and store, with a runtime for the model that
    // accepts copies whose index names the stand-in repository, installed models that scan for
    // real and record a download's proof with the verifier reading the stand-in's tree.
    std::shared_ptr<AppModel> makeState() {
        harness.arguments.snapshot = catalog;
        harness.arguments.storage = parts.storage;
        // The manager outlives the state object (the fixture shuts it down after TearDown's reset).
        harness.arguments.downloadServices.manager =
            std::shared_ptr<DownloadManaging>(std::shared_ptr<void>(), manager.get());
        harness.arguments.downloadServices.stateStore = parts.store;
        harness.arguments.runtimes = std::make_shared<ModelRuntimeRegistry>(std::vector<ProductModelRuntimeProvider>{
            {endToEndModel, [] {
                 ModelRuntime runtime;
                 runtime.capabilities = MockRunner::defaultCapabilities();
                 runtime.capabilities.model = endToEndModel;
                 runtime.artifactCompatibility = [](const ArtifactIndexIdentity& index) {
                     return index.repositories.size() == 1 && index.repositories.front().repoID == endToEndRepository;
                 };
                 return runtime;
             }}});
        auto ledger =
            std::make_shared<UserDefaultsVerificationLedger>(std::make_shared<InMemoryUserDefaults>(), "verification.");
        auto installed =
            InstalledModels::make(harness.storage, ModelCatalogSnapshot{}, ledger, {&harness.main, harness.workers});
        installed->setDownloadEvidenceOperation(testing::standInDownloadEvidence(ledger, catalog, standIn.baseURL()));
        harness.arguments.installed = installed;
        state = harness.make();
        state->connectOrchestration();
        return state;
    }

    // The copy of the model the installed models' report lists, if any.
    std::optional<DiscoveredArtifact> reportedCopy() const {
        for (const LocationScan& location : state->installed()->report().locations)
            for (const DiscoveredArtifact& artifact : location.artifacts)
                if (artifact.model == endToEndModel) return artifact;
        return std::nullopt;
    }

    ModelDescriptor descriptor;
    ModelCatalogSnapshot catalog;
    testing::AppStateHarness harness;
    std::shared_ptr<AppModel> state;
};

TEST_F(AppModelDownloadEndToEnd, ADraftsVerifiedDownloadIsRegisteredAndThenAvailable) {
    if (!testing::volumeKeepsPersistentIdentities(folder.path())) {
        GTEST_SKIP() << "the temporary folder's volume keeps no persistent identities";
    }
    makeState();
    EXPECT_EQ(state->runAvailability(endToEndModel), ModelRunAvailability::notFoundByScan);

    auto draft = state->draftForNewDownload(endToEndModel);
    ASSERT_TRUE(draft);
    draft->start(folder.path(), scope, options);
    ASSERT_TRUE(harness.main.pumpUntil([&] {
        return (state->installed()->lastAddOutcome().has_value() && !state->downloadJobs.get().empty()) ||
               state->artifactRegistrationError.get().has_value() ||
               std::holds_alternative<DownloadState::Failed>(draft->state().value);
    })) << draft->state().statusLine();
    ASSERT_TRUE(draft->jobID());
    startedJobs.push_back(*draft->jobID());
    plan = *draft->plan();

    EXPECT_EQ(state->downloadController(*draft->jobID()), draft);
    EXPECT_FALSE(state->downloadDrafts.get().contains(endToEndModel));
    EXPECT_EQ(state->artifactRegistrationError.get(), std::nullopt);
    ASSERT_TRUE(state->installed()->lastAddOutcome());
    EXPECT_EQ(state->installed()->lastAddOutcome()->value,
              (InstalledModels::AddOutcome{InstalledModels::AddOutcome::Added{destination()}}.value));
    EXPECT_EQ(state->installed()->pendingDownloadEvidence().count(destination()), 1u);

    // The scan finds the folder, the proof pass records the download's own check, and the follow-up
    // scan reads the record back from the ledger.
    const auto proofFailed = [&] {
        for (const auto& [root, text] : state->installed()->verificationOutcome())
            if (text.starts_with(InstalledModels::downloadProofFailurePrefix)) return true;
        return false;
    };
    ASSERT_TRUE(harness.main.pumpUntil([&] {
        const auto copy = reportedCopy();
        return (copy && copy->verification == ArtifactVerification::fullyVerified) || proofFailed();
    })) << ::testing::PrintToString(state->installed()->verificationOutcome());
    harness.settle();
    EXPECT_TRUE(state->installed()->pendingDownloadEvidence().empty());
    const auto copy = reportedCopy();
    ASSERT_TRUE(copy) << "no copy of the model was found by the scan";
    EXPECT_EQ(copy->rootPath, destination());
    EXPECT_EQ(copy->verification, ArtifactVerification::fullyVerified)
        << ::testing::PrintToString(state->installed()->verificationOutcome());
    EXPECT_EQ(state->runAvailability(endToEndModel), ModelRunAvailability::available);
}

}  // namespace
}  // namespace corvane
