// An application state built over temporary folders and in-memory services for tests: a manually
// pumped main executor, in-memory user defaults and bookmarks, a conversation folder under a
// temporary data root, a scripted download service and a storage whose volume list a test scripts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state/AppModel.hpp"
#include "app/testing/DownloadControllerHarness.hpp"
#include "app/testing/ScriptedDownloadManager.hpp"
#include "conversations/fixtures/CatalogFixtures.hpp"
#include "conversations/store/FileAccess.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "platform/defaults/InMemoryUserDefaults.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"

namespace corvane::testing {

// A storage manager whose mounted-volume answer a test scripts (a list, or a failure text); every
// other request goes to a real manager over in-memory bookmarks.
class ScriptedVolumeStorage final : public StorageManaging {
public:
    ScriptedVolumeStorage() {
        // One coding object is shared by the location store and the manager, so both read and
        // write bookmarks in the same form.
        auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
        inner = std::make_shared<StorageManager>(
            std::make_shared<SecurityScopedLocationStore>(coding, std::make_shared<InMemoryBookmarkPersistence>()),
            std::make_shared<InMemoryBookmarkLedger>(), coding, std::nullopt);
    }

    std::vector<VolumeDescriptor> volumes;
    // While set, it takes precedence over the volume list; resetting it brings the list back.
    std::optional<std::string> volumeFailure;
    int volumeQueries = 0;
    std::shared_ptr<StorageManager> inner;

    std::vector<VolumeDescriptor> mountedVolumes() const override {
        // The overridden query is const, so the counter is reached through a cast, which is valid
        // as long as the object itself was not created const. Counting comes before the failure
        // check, so a query that throws is counted too.
        ++const_cast<ScriptedVolumeStorage*>(this)->volumeQueries;
        if (volumeFailure) throw std::runtime_error(*volumeFailure);
        return volumes;
    }
    StorageInfo storageInfo(const std::string& url) const override { return inner->storageInfo(url); }
    FreeSpace freeSpace(const std::string& url) const override { return inner->freeSpace(url); }
    SpaceVerdict spaceVerdict(std::uint64_t requiredBytes, const std::string& url,
                              std::uint64_t headroomBytes) const override {
        return inner->spaceVerdict(requiredBytes, url, headroomBytes);
    }
    std::shared_ptr<StorageScope> openScopeForURL(const std::string& url) override {
        return inner->openScopeForURL(url);
    }
    StorageBookmark rememberLocation(const std::string& url, const StorageKey& key) override {
        return inner->rememberLocation(url, key);
    }
    std::shared_ptr<StorageScope> resolveBookmark(const StorageKey& key) override {
        return inner->resolveBookmark(key);
    }
    std::optional<StorageBookmark> bookmark(const StorageKey& key) const override { return inner->bookmark(key); }
    void forgetLocation(const StorageKey& key) override { inner->forgetLocation(key); }
    std::vector<StorageKey> rememberedKeys() const override { return inner->rememberedKeys(); }
    std::vector<std::uint8_t> makeBookmarkData(const std::string& url) override { return inner->makeBookmarkData(url); }
};

// One state object's surroundings; `make` builds it (arguments may be adjusted before).
struct AppStateHarness {
    // Declared before the members that use them, the executor and the workers are destroyed after
    // them.
    ManualMainExecutor main;
    std::shared_ptr<CountedWorkers> workers = std::make_shared<CountedWorkers>();
    TemporaryFolder dataRoot{"corvane-app-state-"};
    std::shared_ptr<InMemoryUserDefaults> userDefaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<ScriptedVolumeStorage> storage = std::make_shared<ScriptedVolumeStorage>();
    std::shared_ptr<ScriptedDownloadManager> downloads = std::make_shared<ScriptedDownloadManager>();
    SystemTime launchDate = SystemTime(std::chrono::seconds(1'900'000'000));
    bool persistentConversations = true;
    // Counts scans run by the installed models that make() creates; a set supplied by the test
    // brings its own scan operation and leaves this alone.
    int scans = 0;

    // Consumed by make(): adjust before that call, since later edits do not reach the built model.
    AppModel::Arguments arguments;
    AppModelContext context;
    std::shared_ptr<AppModel> model;

    // Services are stored both here and in the arguments as the same shared objects, so a test can
    // script or inspect them through the harness after the model is built.
    AppStateHarness() {
        arguments.snapshot = ModelCatalogSnapshot{};
        arguments.catalogService = std::make_shared<ModelCatalog>(nullptr, ModelCatalogSnapshot{}, nullptr);
        arguments.allowsLiveCatalogRefresh = false;
        arguments.runtimes = std::make_shared<ModelRuntimeRegistry>();
        arguments.userDefaults = userDefaults;
        arguments.persistsDefaults = true;
        arguments.storage = storage;
        arguments.downloadServices.manager = downloads;
        // Copied at construction, whereas the clock below reads the member at each call. Changing
        // launchDate later moves the clock only; the launch date in the arguments must then be set
        // as well.
        arguments.launchDate = launchDate;
        arguments.startsStorageMonitoring = false;

        context.executors = MainTaskExecutors{&main, workers};
        context.now = [this] { return launchDate; };
        context.currentDevice = [] {
            DeviceProfile profile;
            // Fixed so that results that depend on the platform or on memory do not vary with the
            // machine running the tests.
            profile.platform = Platform::linux_;
            profile.processMemoryBudgetBytes = 64ull << 30;
            return profile;
        };
        context.volumeName = [](const std::string&) { return std::optional<std::string>("Test Volume"); };
    }
    // Releasing the model before settling lets its last queued work run against an executor and
    // workers that still exist. A model reference kept by the test would delay that teardown past
    // this point.
    ~AppStateHarness() {
        model.reset();
        settleMainAndWorkers(main, *workers);
    }

    // The three folders are siblings under the temporary root; this one is the folder given to the
    // default conversation store.
    std::string conversationsFolder() const { return dataRoot.path() + "/Conversations"; }
    std::string sessionsFolder() const { return dataRoot.path() + "/Sessions"; }
    std::string tracesFolder() const { return dataRoot.path() + "/RunTraces"; }

    // A snapshot of hub-published fixture models (the built-in figures apply to them).
    static ModelCatalogSnapshot fixtureSnapshot(
        const std::vector<ModelID>& models,
        ModelCatalogSnapshot::Origin origin = ModelCatalogSnapshot::Origin::bundled) {
        ModelCatalogSnapshot snapshot;
        snapshot.origin = origin;
        for (const ModelID& id : models) {
            // An id without a fixture is skipped silently: three ids of which one is unknown give
            // a snapshot of two models. Order and repeated ids are kept.
            if (auto entry = CatalogFixtures::shared().entry(id)) snapshot.models.push_back(entry->descriptor);
        }
        return snapshot;
    }

    // Builds the state object; installed models over the harness storage with a scan that counts.
    std::shared_ptr<AppModel> make() {
        // Created here and not in the constructor, so a persistentConversations value set in
        // between still takes effect. A store supplied by the test is used as it is.
        if (!arguments.conversationStore) {
            arguments.conversationStore =
                std::make_shared<ConversationStore>(conversationsFolder(), systemFileAccess(), persistentConversations);
        }
        if (!arguments.installed) {
            // The verification ledger gets user defaults of its own, so its records do not mix
            // with the ones a test inspects in userDefaults.
            arguments.installed = InstalledModels::make(storage, ModelCatalogSnapshot{},
                                                        std::make_shared<UserDefaultsVerificationLedger>(
                                                            std::make_shared<InMemoryUserDefaults>(), "verification."),
                                                        {&main, workers});
            arguments.installed->setScanOperation([this](StorageManaging&, const ModelCatalogSnapshot&,
                                                         const std::shared_ptr<ArtifactVerificationLedger>&) {
                ++scans;
                return DiscoveryReport{};
            });
        }
        // The arguments are moved into the model, while the context is passed as it stands and
        // remains available.
        model = AppModel::make(std::move(arguments), context);
        // Moved-from members have no dependable value, so they are replaced by defaults. The
        // constructor's services are gone from them too; a second make() fills in only the
        // conversation store and the installed models, and the test must set the rest again.
        arguments = AppModel::Arguments{};
        return model;
    }

    // Runs main-executor work and worker calls until neither is left.
    void settle() { settleMainAndWorkers(main, *workers); }
};

}  // namespace corvane::testing
