// A draft of the state object downloads a generated repository from the hub stand-in on 127.0.0.1
// through the real download manager: its job moves to the live jobs, and the verified folder is
// registered as a storage location with the download's proof handed on.
#include <gtest/gtest.h>

#include "app/testing/AppStateHarness.hpp"
#include "downloads/run/JobRun.hpp"
#include "downloads/testing/HubJobFixture.hpp"

namespace corvane {
namespace {

class AppModelDownloadEndToEnd : public HubJobFixture {
protected:
    void SetUp() override {
        run = jobRun(seams());
        testing::StandInRepository repository{"owner/model", kStandInRevision, {}};
        contents["index.json"] = R"({"source_repo":"owner/model"})";
        contents["weights/part-1.bin"] = contentOf("weights/part-1.bin", 50'000);
        contents["config.json"] = contentOf("config.json", 100);
        for (const auto& [path, bytes] : contents)
            repository.files.push_back(path.starts_with("weights/") ? testing::StandInFile::lfs(path, bytes)
                                                                    : testing::StandInFile::git(path, bytes));
        standIn.addRepository(repository);
    }
    void TearDown() override {
        state.reset();
        harness.settle();
        HubJobFixture::TearDown();
    }

    testing::AppStateHarness harness;
    std::shared_ptr<AppModel> state;
};

TEST_F(AppModelDownloadEndToEnd, ADraftsVerifiedDownloadIsRegisteredAsAStorageLocation) {
    ModelCatalogSnapshot catalog;
    catalog.origin = ModelCatalogSnapshot::Origin::cached;
    ModelDescriptor descriptor;
    descriptor.id = ModelID{"test-model"};
    descriptor.displayName = "Test model";
    descriptor.source = ModelSource::huggingFaceRepo({"owner/model", kStandInRevision});
    catalog.models = {descriptor};
    harness.arguments.snapshot = catalog;
    harness.arguments.storage = parts.storage;
    // The manager outlives the state object (the fixture shuts it down after TearDown's reset).
    harness.arguments.downloadServices.manager =
        std::shared_ptr<DownloadManaging>(std::shared_ptr<void>(), manager.get());
    harness.arguments.downloadServices.stateStore = parts.store;
    state = harness.make();
    state->connectOrchestration();

    auto draft = state->draftForNewDownload(descriptor.id);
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
    EXPECT_FALSE(state->downloadDrafts.get().contains(descriptor.id));
    EXPECT_EQ(state->artifactRegistrationError.get(), std::nullopt);
    ASSERT_TRUE(state->installed()->lastAddOutcome());
    EXPECT_EQ(state->installed()->lastAddOutcome()->value,
              (InstalledModels::AddOutcome{InstalledModels::AddOutcome::Added{destination()}}.value));
    EXPECT_EQ(state->installed()->pendingDownloadEvidence().count(destination()), 1u);
}

}  // namespace
}  // namespace corvane
