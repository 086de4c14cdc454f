/*
 * Builds the application state in two stages and keeps its settings. The constructor takes over
 * the launch's arguments and fills the first values in dependency order: device and catalog
 * entries first, then the assessments and new-chat defaults that read them. Once a shared pointer
 * owns the model, the launch work connects callbacks, scans storage and recovers interrupted
 * replies. Settings changes update the state first and are then written to the defaults store, if
 * this launch persists them.
 */
#include "app/state/AppModel.hpp"

#include "app/state/CatalogEntries.hpp"
#include "app/state/NewChatDefaultsMigration.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "hub/catalog-source/HuggingFaceCatalogSource.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"

namespace corvane {
namespace {

std::optional<DeviceProfile> appStateTestHostProfile(bool runsAsTestHost) {
    if (!runsAsTestHost) return std::nullopt;
    DeviceProfile profile;
    profile.platform = Platform::macOS;
    // 34,359,738,368 bytes is 32 x 2^30, or 32 GiB.
    profile.processMemoryBudgetBytes = 34'359'738'368ull;
    profile.hasMLXGPU = true;
    profile.hasIncreasedMemoryLimitEntitlement = false;
    profile.processLimitBytes.reset();
    return profile;
}

// Stored defaults that are data and decode; anything else counts as nothing stored.
std::optional<NewChatDefaults> appStateStoredDefaults(const UserDefaults& store, std::string_view key) {
    const std::optional<DefaultsData> data = store.data(key);
    if (!data) return std::nullopt;
    try {
        // The text is a view over the stored bytes, so `data` has to live until decoding is done.
        return newChatDefaultsFromText(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<DeviceProfile> AppModel::testHostDeviceProfile(bool runsAsTestHost) {
    return appStateTestHostProfile(runsAsTestHost);
}

std::shared_ptr<AppModel> AppModel::make(Arguments arguments, AppModelContext context) {
    // Both values are read out before the constructor runs, since it moves members out of
    // `arguments`.
    const bool monitors = arguments.startsStorageMonitoring;
    std::shared_ptr<VolumeChangeMonitor> monitor = arguments.volumeMonitor;
    std::shared_ptr<AppModel> model(new AppModel(arguments, std::move(context)));
    model->volumeMonitor_ = std::move(monitor);
    // Cannot be part of the constructor: weak_from_this() yields a usable pointer only after a
    // shared_ptr owns the model. The monitor is set first because this call starts it.
    model->runLaunchWork(monitors);
    return model;
}

// Takes `arguments` by reference and leaves many of its members moved from. The last four
// callbacks are copied from the member context_, not from the emptied parameter, so context_ must
// stay declared ahead of them in the class. The conversation store is dereferenced below and must
// not be null.
AppModel::AppModel(Arguments& arguments, AppModelContext context)
    : context_(std::move(context)),
      launchRefusal_(std::move(arguments.launchRefusal)),
      conversationStore_(std::move(arguments.conversationStore)),
      userDefaults_(std::move(arguments.userDefaults)),
      persistsDefaults_(arguments.persistsDefaults),
      allowsLiveCatalogRefresh_(arguments.allowsLiveCatalogRefresh),
      storage_(std::move(arguments.storage)),
      installed_(std::move(arguments.installed)),
      assessments_(std::move(arguments.assessments)),
      downloadManager_(std::move(arguments.downloadServices.manager)),
      downloadStateStore_(std::move(arguments.downloadServices.stateStore)),
      restoresPersistedDownloads_(arguments.downloadServices.restoresPersistedJobs),
      runtimes_(std::move(arguments.runtimes)),
      codedDevelopment_(std::move(arguments.codedDevelopment)),
      qwen4_(std::move(arguments.qwen4)),
      sampleAdoption_(std::move(arguments.sampleAdoption)),
      launchDate_(arguments.launchDate),
      draftFactory_(context_.draftFactory),
      hasTransferRows_(context_.hasTransferRows),
      onInstalledReportChanged_(context_.onInstalledReportChanged),
      onTurnEnded_(context_.onTurnEnded) {
    // Filled in before the catalog service below receives the clock.
    if (!context_.now) context_.now = [] { return std::chrono::system_clock::now(); };
    if (!runtimes_) runtimes_ = std::make_shared<ModelRuntimeRegistry>();

    // Conversations: the session folder sits beside the conversation folder.
    conversationSessions_ =
        std::make_shared<ConversationSessionStore>(ConversationSessionStore::beside(*conversationStore_));
    conversationStorageError.set(std::move(arguments.conversationStorageError));

    // Runs.
    run_ = RunController::create(*context_.executors.main);
    replyContinuation = std::make_shared<UnavailableReplyContinuation>();

    // Device.
    if (auto testHost = testHostDeviceProfile(context_.runsAsTestHost)) {
        // The test host's profile wins even over context_.currentDevice, so values derived from it
        // do not vary with the machine.
        device_ = *testHost;
    } else {
        device_ = context_.currentDevice ? context_.currentDevice() : DeviceProfile::current();
    }

    // Catalog.
    const ModelCatalogSnapshot& launchSnapshot = arguments.snapshot;
    measuredEntries_ = std::move(arguments.measuredEntries);
    entries.set(catalogEntries(launchSnapshot, measuredEntries_));
    publishedModels.set(publishedModelReferences(launchSnapshot));
    publishedModelsOrigin.set(launchSnapshot.origin);
    // A bundled snapshot means no list has been loaded yet; any other origin counts as a finished
    // load.
    hasCompletedPublishedModelLoad.set(launchSnapshot.origin != ModelCatalogSnapshot::Origin::bundled);
    if (arguments.catalogService) {
        // A supplied service keeps the supplied cache, even a null one. The file cache is a
        // fallback only for the service built here.
        catalogService_ = std::move(arguments.catalogService);
        catalogCache_ = std::move(arguments.catalogCache);
    } else {
        catalogCache_ = arguments.catalogCache ? std::move(arguments.catalogCache)
                                               : std::make_shared<FileCatalogCache>(FileCatalogCache::defaultURL());
        auto source = std::make_shared<HuggingFaceCatalogSource>("selvarek", HuggingFaceEndpoint::defaultBaseURL(),
                                                                 context_.hubTransport);
        catalogService_ = std::make_shared<ModelCatalog>(source, launchSnapshot, catalogCache_, context_.now);
    }
    // Moved only now, because launchSnapshot refers to this same object and the catalog steps
    // above read through it.
    snapshot.set(std::move(arguments.snapshot));

    // Volume assessments built here when the launch gives none.
    if (!assessments_) {
        // Reads the snapshot property, so it has to follow the line that sets it.
        assessments_ = VolumeAssessments::make(storage_, snapshot.get(),
                                               std::make_shared<UserDefaultsAssessmentLedger>(
                                                   userDefaults_, UserDefaultsAssessmentLedger::applicationPrefix),
                                               AssessmentMeasuring::standard(), context_.executors);
    }

    // Downloads.
    downloadSetupError.set(std::move(arguments.downloadServices.setupError));
    // Starts out true when saved jobs are to be restored, before that restore has run.
    isRecoveringDownloads.set(restoresPersistedDownloads_);

    // New-chat defaults and appearance.
    loadDefaultsAndAppearance();

    // Stored directly: no observer exists yet, so nobody has been told about the first values.
}

AppModel::~AppModel() {
    // The monitor is shared and may outlive the model, so it is stopped explicitly.
    if (volumeMonitor_) volumeMonitor_->stop();
}

// Needs entries and device_ to be set already, since both the built-in defaults and the migration
// draw on them. The load notice is set first, so that a write failure during migration is appended
// to it and not overwritten by it.
void AppModel::loadDefaultsAndAppearance() {
    if (persistsDefaults_) settingsNotice.set(userDefaults_->loadNotice());
    std::optional<NewChatDefaults> stored;
    if (persistsDefaults_) stored = appStateStoredDefaults(*userDefaults_, defaultsKey_);
    if (!stored) {
        // Built-in values are not written back, so stored bytes that failed to decode stay in
        // place until defaults are next saved.
        defaults_.set(builtInNewChatDefaults(entries.get()));
    } else {
        MigratedNewChatDefaults migrated =
            migrateNewChatDefaults(std::move(*stored), entries.get(), device_.platform, defaultsPolicies());
        defaults_.set(std::move(migrated.value));
        // Saved only when migration altered something; an unchanged value causes no write at
        // launch.
        if (migrated.changed) writeDefaults();
    }
    if (persistsDefaults_) {
        if (auto text = userDefaults_->string(appearanceKey)) {
            // Unrecognised text is shown as the system appearance, and the stored text is left
            // alone.
            appearance_.set(appAppearanceFromRaw(*text).value_or(AppAppearance::system));
        }
    }
}

NewChatDefaultsPolicies AppModel::defaultsPolicies() const {
    return context_.defaultsPolicies ? context_.defaultsPolicies() : NewChatDefaultsPolicies::current();
}

void AppModel::writeDefaults() {
    if (!persistsDefaults_) return;
    std::string text;
    try {
        text = newChatDefaultsText(defaults_.get());
    } catch (const std::exception&) {
        // Text that cannot be produced leaves the previously stored defaults untouched.
        return;
    }
    userDefaults_->setData(defaultsKey_, DefaultsData(text.begin(), text.end()));
    synchronizeSettings();
}

void AppModel::synchronizeSettings() {
    // synchronize() stands first in the condition so that it runs on each call; the flag limits
    // only the notice, which is given once per model.
    if (userDefaults_->synchronize() || settingsWriteFailureSaid_) return;
    // A store that lost its file at load has said so already; it writes nothing on purpose.
    const auto failure = userDefaults_->writeFailureNotice();
    if (!failure) return;
    settingsWriteFailureSaid_ = true;
    const auto said = settingsNotice.get();
    // Joined to an earlier notice with a space, so a message from loading stays visible.
    settingsNotice.set(said ? *said + " " + *failure : *failure);
}

void AppModel::setDefaults(NewChatDefaults value) {
    const std::optional<std::int64_t>& depth = value.deterministicReadAheadLayers;
    // Only a changed depth is checked. With 3 already held, a value that still carries 3 is
    // accepted, so other settings can be edited; going from 0 to 2 is refused, and the whole value
    // is dropped with it.
    if (depth && depth != defaults().deterministicReadAheadLayers && (*depth < 0 || *depth > 1)) {
        defaultsEntryRefusal.set("A read-ahead of " + std::to_string(*depth) +
                                 " layers cannot be a new-chat default: the supported range is 0...1.");
        return;
    }
    // An accepted value withdraws the earlier refusal.
    if (defaultsEntryRefusal.get()) defaultsEntryRefusal.set(std::nullopt);
    defaults_.set(std::move(value));
    writeDefaults();
}

void AppModel::setAppearance(AppAppearance value) {
    // Takes effect for this session even when nothing is persisted.
    appearance_.set(value);
    if (!persistsDefaults_) return;
    userDefaults_->setString(appearanceKey, std::string(corvane::rawValue(value)));
    synchronizeSettings();
}

void AppModel::runLaunchWork(bool startsStorageMonitoring) {
    // Loops over a copy, so the iteration stays valid whatever ensureDownloadDraft does to the
    // entries.
    for (const CatalogEntry& entry : std::vector<CatalogEntry>(entries.get())) ensureDownloadDraft(entry.id());
    refreshVolumes();

    // The model holds the objects that keep these callbacks; capturing it strongly would form a
    // cycle and it would never be destroyed.
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Connected before the catalog is set and the first scan starts, so that reports from either
    // can reach the handler.
    installed_->setOnReportChanged([weak](const DiscoveryReport& report) {
        if (auto self = weak.lock(); self && self->onInstalledReportChanged_) {
            self->onInstalledReportChanged_(*self, report);
        }
    });
    installed_->setCatalog(snapshot.get());
    assessments_->setCatalog(snapshot.get());

    // With an empty catalog neither the monitor nor the first scan is started. With models but no
    // monitor, the scan still runs once.
    if (startsStorageMonitoring && !snapshot.get().models.empty()) {
        if (volumeMonitor_) {
            std::weak_ptr<InstalledModels> weakInstalled = installed_;
            MainExecutor* main = context_.executors.main;
            // Built from an empty owner, this pointer does not own the executor and will not
            // delete it; the main executor has to outlive the monitor's use of it.
            std::shared_ptr<Executor> callbacks(std::shared_ptr<Executor>{}, main);
            volumeMonitor_->start(
                [weakInstalled, main](const std::optional<std::string>&) {
                    // The rescan is queued on the main executor and the weak pointer is locked
                    // there, so an event arriving after the installed models are gone does
                    // nothing.
                    main->async([weakInstalled] {
                        if (auto installed = weakInstalled.lock()) installed->rescan();
                    });
                },
                callbacks);
        }
        installed_->rescan();
    }

    std::vector<std::string> locationPaths;
    for (const StorageKey& key : installed_->registeredLocations()) {
        // A registered location without a bookmark has no recorded path and is left out of the
        // reload.
        if (auto bookmark = storage_->bookmark(key)) locationPaths.push_back(bookmark->recordedPath);
    }
    assessments_->reloadReports(locationPaths);

    recoverInterruptedReplies(launchDate_);

    run_->setOnTurnEnded([weak](const RunSnapshot& finalSnapshot) {
        if (auto self = weak.lock(); self && self->onTurnEnded_) self->onTurnEnded_(*self, finalSnapshot);
    });
}

}  // namespace corvane
