// A download cut off by a killed process, and the launch after it: a helper (this test program run
// again with the disabled helper test selected) starts a draft's download from a hub stand-in into
// a folder with saved job records and is killed with SIGKILL while the payload's second range is
// on the wire; a new state object over the same records restores the job paused, and resuming it
// fetches only the rest of the payload and reaches ready.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/testing/AppStateHarness.hpp"
#include "app/testing/KilledHelperProcess.hpp"
#include "downloads/testing/FakeDownloadStorage.hpp"
#include "downloads/testing/HubJobFixture.hpp"

namespace corvane {
namespace {

constexpr const char* relaunchFolderVariable = "CORVANE_DOWNLOAD_RELAUNCH_FOLDER";
const ModelID relaunchModel{"test-model"};
constexpr const char* relaunchRepository = "owner/model";
constexpr const char* relaunchPayload = "weights/part-1.bin";
constexpr std::uint64_t relaunchChunk = 1'048'576;

// The repository's files: the payload spans two ranges.
std::map<std::string, std::string> relaunchContents() {
    return {{"index.json", R"({"source_repo":"owner/model"})"},
            {"config.json", contentOf("config.json", 100)},
            {relaunchPayload, contentOf(relaunchPayload, relaunchChunk + 300'000)}};
}

// A state object whose jobs are saved as files in "<root>/DownloadJobs" and fetched by a real
// download manager from a hub stand-in serving the repository; the model's folder is
// "<root>/models/model".
struct RelaunchWorld {
    std::string root;
    testing::HubStandIn standIn;
    std::shared_ptr<FakeDownloadStorage> storage = std::make_shared<FakeDownloadStorage>();
    std::shared_ptr<FileDownloadStateStore> store;
    std::shared_ptr<DownloadManager> manager;
    testing::AppStateHarness harness;
    std::shared_ptr<AppModel> state;

    explicit RelaunchWorld(std::string folder) : root(std::move(folder)) {
        testing::StandInRepository repository{relaunchRepository, kStandInRevision, {}};
        ModelDescriptor descriptor;
        descriptor.id = relaunchModel;
        descriptor.displayName = "Test model";
        descriptor.source = ModelSource::huggingFaceRepo({relaunchRepository, kStandInRevision});
        for (const auto& [path, bytes] : relaunchContents()) {
            repository.files.push_back(RepoFile::isPayloadPath(path) ? testing::StandInFile::lfs(path, bytes)
                                                                     : testing::StandInFile::git(path, bytes));
        }
        standIn.addRepository(repository);
        storage->setAvailableBytes(std::int64_t{1} << 50);
        store = std::make_shared<FileDownloadStateStore>(root + "/DownloadJobs");
        DownloadManagerServices services;
        services.transport = std::make_shared<URLSessionTransport>(HTTPTransportConfiguration{});
        services.storage = storage;
        services.stateStore = store;
        services.endpoint = standIn.baseURL();
        manager = std::make_shared<DownloadManager>(std::move(services));

        ModelCatalogSnapshot catalog;
        catalog.origin = ModelCatalogSnapshot::Origin::cached;
        catalog.models = {descriptor};
        harness.arguments.snapshot = catalog;
        harness.arguments.storage = storage;
        harness.arguments.downloadServices.manager = manager;
        harness.arguments.downloadServices.stateStore = store;
        harness.arguments.downloadServices.restoresPersistedJobs = true;
        state = harness.make();
        state->connectOrchestration();
    }
    ~RelaunchWorld() {
        state.reset();
        harness.settle();
        manager->shutdown();
    }

    // The launch's restore of saved jobs, run to its end; false when it did not end.
    bool restore() {
        bool done = false;
        state->restoreSavedDownloadsIfNeeded([&done] { done = true; });
        return harness.main.pumpUntil([&done] { return done; });
    }

    std::string modelsFolder() const { return root + "/models"; }
    std::string destination() const { return modelsFolder() + "/model"; }
    std::string partFile() const { return destination() + "/" + relaunchPayload + ".corvane-part"; }

    static DownloadOptions options() {
        DownloadOptions options;
        options.chunkBytes = relaunchChunk;
        return options;
    }
};

// The helper: a draft starts the download; once the small files are in place and the payload's
// second range request is held by the stand-in after the first range was written, the helper says
// so and waits to be killed.
TEST(AppModelDownloadRelaunchHelper, DISABLED_DownloadsUntilKilled) {
    const char* folder = std::getenv(relaunchFolderVariable);
    if (!folder) GTEST_SKIP() << "runs only as the helper of a relaunch test";
    RelaunchWorld world(folder);
    world.standIn.setResolveScript(
        relaunchRepository,
        [](const std::string& path, std::size_t attempt) -> std::optional<testing::StandInResolveFault> {
            if (path != relaunchPayload || attempt < 2) return std::nullopt;
            testing::StandInResolveFault fault;
            fault.holdAfter = 0;
            return fault;
        });
    ASSERT_TRUE(world.restore());
    std::filesystem::create_directories(world.modelsFolder());
    auto draft = world.state->draftForNewDownload(relaunchModel);
    ASSERT_TRUE(draft);
    draft->start(world.modelsFolder(), makeTestScope(world.destination()), RelaunchWorld::options());
    ASSERT_TRUE(world.harness.main.pumpUntil([&] {
        std::error_code error;
        const bool smallFilesDone = std::filesystem::exists(world.destination() + "/index.json", error) &&
                                    std::filesystem::exists(world.destination() + "/config.json", error);
        return (smallFilesDone && world.standIn.heldBodies() > 0 &&
                std::filesystem::file_size(world.partFile(), error) == relaunchChunk) ||
               std::holds_alternative<DownloadState::Failed>(draft->state().value);
    })) << draft->state().statusLine();
    ASSERT_FALSE(std::holds_alternative<DownloadState::Failed>(draft->state().value)) << draft->state().statusLine();
    testing::sayToParentAndAwaitKill("transferring");
}

TEST(AppModelDownloadRelaunch, AJobCutOffByAKillIsRestoredPausedAndResumesToReady) {
    TemporaryFolder folder{"corvane-download-relaunch-"};
    const testing::KilledHelperRun run =
        testing::runHelperUntilItSpeaksThenKill("AppModelDownloadRelaunchHelper.DISABLED_DownloadsUntilKilled",
                                                {std::string(relaunchFolderVariable) + "=" + folder.path()});
    ASSERT_EQ(run.said, "transferring");

    RelaunchWorld world(folder.path());
    ASSERT_TRUE(world.restore());
    EXPECT_TRUE(world.state->didCompleteDownloadRestore.get());
    EXPECT_EQ(world.state->downloadServiceError.get(), std::nullopt);
    EXPECT_TRUE(world.state->downloadRecoveryIssues.get().empty());
    ASSERT_EQ(world.state->downloadJobs.get().size(), 1u);
    const auto controller = world.state->downloadJobs.get().begin()->second;
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->model, relaunchModel);
    EXPECT_EQ(world.state->downloadController(relaunchModel), controller);
    EXPECT_EQ(controller->destinationPath(), std::optional<std::string>(world.destination()));
    const auto* paused = std::get_if<DownloadState::Paused>(&controller->state().value);
    ASSERT_TRUE(paused) << controller->state().statusLine();
    EXPECT_EQ(paused->snapshot.filesTotal, 3);
    // What was on disk at the kill is counted: the two small files done, the payload's first range kept.
    const std::uint64_t small =
        relaunchContents().at("index.json").size() + relaunchContents().at("config.json").size();
    EXPECT_EQ(paused->snapshot.filesDone, 2);
    EXPECT_EQ(paused->snapshot.verifiedBytes + paused->snapshot.fetchedUnverifiedBytes + paused->snapshot.inFlightBytes,
              small + relaunchChunk);

    controller->resume();
    ASSERT_TRUE(world.harness.main.pumpUntil([&] {
        const auto& value = controller->state().value;
        return std::holds_alternative<DownloadState::Ready>(value) ||
               std::holds_alternative<DownloadState::Failed>(value) ||
               std::holds_alternative<DownloadState::Incomplete>(value) ||
               std::holds_alternative<DownloadState::Interrupted>(value);
    })) << controller->state().statusLine();
    const auto* ready = std::get_if<DownloadState::Ready>(&controller->state().value);
    ASSERT_TRUE(ready) << controller->state().statusLine();
    EXPECT_EQ(ready->fileCount, 3);

    // Every file holds its bytes; of the payload only the rest after the kept range was asked for.
    for (const auto& [path, bytes] : relaunchContents())
        EXPECT_EQ(readAll(world.destination() + "/" + path), bytes) << path;
    std::vector<std::string> ranges;
    for (const auto& request : world.standIn.requests()) {
        if (request.target.find(std::string("/resolve/") + kStandInRevision + "/" + relaunchPayload) !=
            std::string::npos)
            ranges.push_back(request.header("range").value_or("(whole file)"));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(relaunchChunk) + "-" +
                                                std::to_string(relaunchChunk + 300'000 - 1)}));

    // The restored job's verified folder is registered like a new download's, with its proof.
    ASSERT_TRUE(world.harness.main.pumpUntil([&] {
        return world.state->installed()->lastAddOutcome().has_value() ||
               world.state->artifactRegistrationError.get().has_value();
    }));
    EXPECT_EQ(world.state->artifactRegistrationError.get(), std::nullopt);
    EXPECT_EQ(world.state->installed()->lastAddOutcome()->value,
              (InstalledModels::AddOutcome{InstalledModels::AddOutcome::Added{world.destination()}}.value));
    // The resumed transfer's own checks are handed on as its proof.
    EXPECT_EQ(world.state->installed()->pendingDownloadEvidence().count(world.destination()), 1u);
}

}  // namespace
}  // namespace corvane
