#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/downloads/DownloadController.hpp"
#include "app/testing/DownloadControllerHarness.hpp"
#include "downloads/run/JobRun.hpp"
#include "downloads/testing/HubJobFixture.hpp"

namespace corvane {
namespace {

// A controller over the real download manager, fetching a small generated repository from the
// hub stand-in on 127.0.0.1.
class DownloadControllerEndToEnd : public HubJobFixture {
protected:
    ManualMainExecutor main;
    std::shared_ptr<testing::CountedWorkers> workers = std::make_shared<testing::CountedWorkers>();

    void SetUp() override {
        run = jobRun(seams());
        testing::StandInRepository repository{"owner/model", kStandInRevision, {}};
        for (const auto& [path, size] : std::vector<std::pair<std::string, std::uint64_t>>{
                 {"weights/part-1.bin", 70'000}, {"weights/part-2.bin", 30'000}, {"config.json", 120}}) {
            contents[path] = contentOf(path, size);
            // Payload files as large-file objects (SHA-256), metadata as plain git files (blob SHA-1).
            repository.files.push_back(path.starts_with("weights/") ? testing::StandInFile::lfs(path, contents[path])
                                                                    : testing::StandInFile::git(path, contents[path]));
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
    ASSERT_TRUE(main.pumpUntil([&] {
        return handedOn > 0 || std::holds_alternative<DownloadState::Failed>(controller->state().value);
    })) << controller->state().statusLine();
    EXPECT_EQ(accepted, true);
    EXPECT_EQ(controller->destinationPath(), destination());
    EXPECT_EQ(controller->state(), (DownloadState{DownloadState::Ready{100'120, 3}}))
        << controller->state().statusLine() << " / " << controller->operationError().value_or("");
    EXPECT_EQ(handedOn, 1);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->files.size(), 3u);
    EXPECT_EQ(proof->rootPath, destination());
    ASSERT_TRUE(controller->jobID());
    startedJobs.push_back(*controller->jobID());
    plan = *controller->plan();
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
    EXPECT_EQ(controller->keptFiles()->plannedFileCount, 3);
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
    ASSERT_TRUE(main.pumpUntil([&] {
        return handedOn > 0 || std::holds_alternative<DownloadState::Failed>(controller->state().value);
    })) << controller->state().statusLine();
    ASSERT_TRUE(controller->jobID());
    startedJobs.push_back(*controller->jobID());
    EXPECT_NE(*controller->jobID(), first);
    EXPECT_EQ(registered, std::vector<DownloadJobID>{*controller->jobID()});
    EXPECT_EQ(controller->destinationPath(), destination());
    EXPECT_EQ(controller->state(), (DownloadState{DownloadState::Ready{100'120, 3}}))
        << controller->state().statusLine() << " / " << controller->operationError().value_or("");
    EXPECT_EQ(handedOn, 1);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->files.size(), 3u);
    EXPECT_EQ(manager->jobView(first)->runState, JobState::failed);
    const auto requested = resolvedPaths();
    for (std::size_t i = requestsBefore; i < requested.size(); ++i) {
        EXPECT_EQ(std::count(finished.begin(), finished.end(), requested[i]), 0) << requested[i];
    }
}

}  // namespace
}  // namespace corvane
