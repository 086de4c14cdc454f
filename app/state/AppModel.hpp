// The application's one central state object: where the window is, the conversations and their
// drafts, the running turn, the new-chat defaults and appearance, the catalog, volumes, transfers
// and run history, and the services it owns for the life of the process. Main executor only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/downloads/DownloadController.hpp"
#include "app/installed/InstalledModels.hpp"
#include "app/orchestration/NewChatReadiness.hpp"
#include "app/orchestration/RunAvailability.hpp"
#include "app/orchestration/TransferPresentation.hpp"
#include "app/state/AppDownloadServices.hpp"
#include "app/state/DownloadRecords.hpp"
#include "app/state/LocalSampleAdopting.hpp"
#include "app/state/NewChatDefaultsMigration.hpp"
#include "app/state/ObservedField.hpp"
#include "app/volumes/VolumeAssessments.hpp"
#include "app/volumes/VolumeCalibration.hpp"
#include "catalog/fitness/DeviceProfile.hpp"
#include "catalog/fitness/PlatformFitness.hpp"
#include "catalog/service/ModelCatalog.hpp"
#include "catalog/service/ModelCatalogSource.hpp"
#include "catalog/snapshot/CatalogCache.hpp"
#include "catalog/snapshot/CatalogError.hpp"
#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "conversations/documents/Conversation.hpp"
#include "conversations/documents/NewChatDefaults.hpp"
#include "conversations/documents/RunRecord.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "conversations/sessions/ConversationSessionStore.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "display-text/ReplyContinuation.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "platform/concurrency/MainTask.hpp"
#include "platform/concurrency/ObservationRegistrar.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/runtimes/K3CodedDevelopmentBinding.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"
#include "run-control/runtimes/Qwen4Binding.hpp"
#include "runs/memory/ArtifactCensus.hpp"
#include "runs/memory/DeepSeekArtifactProfile.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "storage-locations/manager/StorageManaging.hpp"
#include "storage-locations/monitor/VolumeChangeMonitor.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"
#include "verification/unpublished/UnpublishedCodedK3Tree.hpp"

namespace corvane {

// The appearance the user chose for the window; coded as its raw text wherever it is coded.
enum class AppAppearance { system, light, dark };
std::string_view rawValue(AppAppearance value);
std::optional<AppAppearance> appAppearanceFromRaw(std::string_view raw);
const std::vector<AppAppearance>& allAppAppearances();

// Publications in a fixed order (id, display name, repository, revision), for sets and map keys.
struct PublishedModelReferenceOrder {
    bool operator()(const PublishedModelReference& left, const PublishedModelReference& right) const;
};

class AppModel;

// Seams the orchestration layers fill (see AppModel's setters of the same names).
using AppDraftFactory = std::function<std::shared_ptr<DownloadController>(AppModel&, const ModelID&)>;
using AppTransferRowsQuery = std::function<bool(const AppModel&)>;
using AppReportChanged = std::function<void(AppModel&, const DiscoveryReport&)>;
using AppTurnEnded = std::function<void(AppModel&, const RunSnapshot&)>;

// What the state needs from its surroundings besides its services: where its tasks run, the clock,
// whether the process runs as a test host, this machine's device profile, the hub transport of a
// catalog service it builds itself, and what its download controllers are given.
struct AppModelContext {
    MainTaskExecutors executors;
    std::function<SystemTime()> now;
    bool runsAsTestHost = false;
    std::function<DeviceProfile()> currentDevice;
    std::shared_ptr<HTTPTransport> hubTransport;
    // The controllers' volume-name lookup and index rule (defaults when empty).
    std::function<std::optional<std::string>(const std::string& path)> volumeName;
    IndexVerdictRule indexVerdict;
    // The product memory minimums the defaults and chats are migrated with (this device's when unset).
    std::function<NewChatDefaultsPolicies()> defaultsPolicies;
    // The orchestration seams in force from the first launch step on (none: the defaults).
    AppDraftFactory draftFactory;
    AppTransferRowsQuery hasTransferRows;
    AppReportChanged onInstalledReportChanged;
    AppTurnEnded onTurnEnded;
};

struct AppLaunchEnvironment;

class AppModel : public std::enable_shared_from_this<AppModel> {
public:
    // ---- Nested enumerations -------------------------------------------------------------------

    // What the main area of the window shows.
    struct Destination {
        struct Chats {
            bool operator==(const Chats&) const = default;
            auto operator<=>(const Chats&) const = default;
        };
        struct Conversation {
            Uuid id;
            bool operator==(const Conversation&) const = default;
            auto operator<=>(const Conversation&) const = default;
        };
        struct Settings {
            bool operator==(const Settings&) const = default;
            auto operator<=>(const Settings&) const = default;
        };
        std::variant<Chats, Conversation, Settings> value;

        static Destination chats() { return {Chats{}}; }
        static Destination conversation(const Uuid& id) { return {Conversation{id}}; }
        static Destination settings() { return {Settings{}}; }
        bool isSettings() const { return std::holds_alternative<Settings>(value); }
        // The conversation's UUID for `conversation`, else absent.
        std::optional<Uuid> conversationID() const;

        bool operator==(const Destination&) const = default;
        auto operator<=>(const Destination&) const = default;
    };

    enum class SettingsSection { general, storage, models, downloads, about };
    enum class ConversationPanel { chatSettings, instruments };
    enum class CatalogSort { size, name };

    static std::string_view rawValue(SettingsSection value);
    static std::optional<SettingsSection> settingsSectionFromRaw(std::string_view raw);
    static const std::vector<SettingsSection>& allSettingsSections();
    static std::string_view rawValue(ConversationPanel value);
    static std::optional<ConversationPanel> conversationPanelFromRaw(std::string_view raw);
    static const std::vector<ConversationPanel>& allConversationPanels();
    static std::string_view rawValue(CatalogSort value);
    static std::optional<CatalogSort> catalogSortFromRaw(std::string_view raw);
    static const std::vector<CatalogSort>& allCatalogSorts();

    // The texts a refused launch shows in place of the window's content.
    struct LaunchRefusal {
        std::string title;
        std::string message;
        std::string privacyNote;
        bool operator==(const LaunchRefusal&) const = default;
    };

    // The longest reply a budget allows, for one model: (budget bytes, prompt tokens) -> tokens;
    // may throw.
    using ResponseCeiling = std::function<std::int64_t(std::uint64_t budgetBytes, std::int64_t tokenCount)>;
    using PublishedReferenceSet = std::set<PublishedModelReference, PublishedModelReferenceOrder>;
    using PublishedFailureMap = std::map<PublishedModelReference, CatalogError, PublishedModelReferenceOrder>;
    using ControllerPointer = std::shared_ptr<DownloadController>;

    // The key under which the new-chat defaults are stored.
    static constexpr std::string_view newChatDefaultsKey = NewChatDefaults::defaultsKey;
    static constexpr std::string_view appearanceKey = "corvane.appearance";

    // ---- Construction --------------------------------------------------------------------------

    // What a launch hands to the initialiser (live and refused launches differ only here).
    struct Arguments {
        ModelCatalogSnapshot snapshot;
        std::shared_ptr<ModelCatalog> catalogService;
        std::shared_ptr<CatalogCache> catalogCache;
        bool allowsLiveCatalogRefresh = false;
        std::shared_ptr<ModelRuntimeRegistry> runtimes;
        std::shared_ptr<ConversationStore> conversationStore;
        std::optional<std::string> conversationStorageError;
        std::shared_ptr<UserDefaults> userDefaults;
        bool persistsDefaults = false;
        std::shared_ptr<StorageManaging> storage;
        AppDownloadServices downloadServices;
        std::optional<LaunchRefusal> launchRefusal;
        SystemTime launchDate{};
        std::shared_ptr<InstalledModels> installed;
        std::shared_ptr<VolumeAssessments> assessments;
        bool startsStorageMonitoring = false;
        std::shared_ptr<K3CodedDevelopmentBinding> codedDevelopment;
        std::shared_ptr<Qwen4Binding> qwen4;
        // Watches volumes come and go while storage is monitored (none: no watching).
        std::shared_ptr<VolumeChangeMonitor> volumeMonitor;
        // Entries the launch measured from copies it brings: each one's memory figures stand in for
        // the catalog's in the entry of the same model and repository.
        std::vector<CatalogEntry> measuredEntries;
        // Takes on the sample models the storage scans find (none: a folder holding one lists no model).
        std::shared_ptr<LocalSampleAdopting> sampleAdoption;
    };

    // ---- Launch --------------------------------------------------------------------------------

    static constexpr std::string_view codedK3DevelopmentKey = "corvane.development.bindUnpublishedCodedKimiK3";
    static constexpr std::string_view forgottenDestinationKey = "download-destination";

    // The live state: every service built in order and handed to the initialiser, then the launch
    // work (orchestration steps, first destination, launch arguments, device probe).
    static std::shared_ptr<AppModel> makeLive(AppLaunchEnvironment environment);
    // The storage manager over the bookmarks ("corvane.kit.location.") and their ledger
    // ("corvane.kit.ledger.") of the defaults store.
    static std::shared_ptr<StorageManaging> makeLiveStorage(std::shared_ptr<UserDefaults> defaults,
                                                            const EnvironmentLookup& environment);
    // The store the operation opens, else a throw-away store and the notice saying why.
    struct OpenedConversationStore {
        std::shared_ptr<ConversationStore> store;
        std::optional<std::string> notice;
    };
    static OpenedConversationStore openConversationStore(
        const std::function<std::shared_ptr<ConversationStore>()>& open);
    // "-CorvanePanel" then "-CorvaneStart"; values compared ignoring letter case.
    void applyLaunchArguments(const std::vector<std::string>& arguments);
    // Whether the process runs as a test host (either test-bundle variable is set).
    static bool runsAsTestHost(const EnvironmentLookup& environment);
    // The fixed limits under a test host, else the device's.
    static GPUResidencyLimits processGPUResidencyLimits(bool runsAsTestHost);

    // The state of a refused launch: the refusal texts over stand-by services; nothing persistent is
    // opened, read or written (its defaults live in memory).
    static std::shared_ptr<AppModel> makeLaunchRefusal(AppModelContext context);
    static const LaunchRefusal& visualReviewRefusal();
    static constexpr std::string_view refusedDownloadsText = "downloads are disabled in the launch-refusal state";
    // Schema 1, the distant past, built-in origin, no models, every retained publication.
    static ModelCatalogSnapshot emptyLaunchSnapshot();

    // The fixed 32 GiB profile of a test host; none otherwise.
    static std::optional<DeviceProfile> testHostDeviceProfile(bool runsAsTestHost);

    // Builds the state object, gives every field its first value and runs the launch work.
    static std::shared_ptr<AppModel> make(Arguments arguments, AppModelContext context);
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;
    ~AppModel();

    ObservationRegistrar& observation() noexcept { return observation_; }
    const AppModelContext& context() const noexcept { return context_; }

private:
    // Declared first: every observable field below publishes through it.
    ObservationRegistrar observation_;

public:
    // ---- Launch state --------------------------------------------------------------------------
    const std::optional<LaunchRefusal>& launchRefusal() const noexcept { return launchRefusal_; }
    ObservedField<std::optional<std::string>> visualReviewNotice{observation_, std::nullopt};
    // What the user must know about the settings file, naming it: a damaged file set aside at
    // launch (where it went), else the first write that failed. Said once: a later failure leaves
    // it as it is.
    ObservedField<std::optional<std::string>> settingsNotice{observation_, std::nullopt};

    // ---- Navigation ----------------------------------------------------------------------------
    ObservedField<Destination> destination{observation_, Destination::chats()};
    ObservedField<SettingsSection> settingsSection{observation_, SettingsSection::general};
    ObservedField<Destination> settingsReturnDestination{observation_, Destination::chats()};
    ObservedField<std::optional<ConversationPanel>> conversationPanel{observation_, std::nullopt};

    // ---- Conversations and drafts --------------------------------------------------------------
    // Most recently updated first.
    ObservedField<std::vector<Conversation>> conversations{observation_, {}};
    ObservedField<std::vector<ConversationStore::LoadFailure>> conversationLoadFailures{observation_, {}};
    ObservedField<std::optional<std::string>> conversationWriteError{observation_, std::nullopt};
    ObservedField<std::optional<std::string>> conversationStorageError{observation_, std::nullopt};
    // Chats whose document has grown near the size a conversation file may hold, with the words
    // that say so; an entry leaves when a later write is small enough again.
    ObservedField<std::map<Uuid, std::string>> conversationSizeNotices{observation_, {}};
    ObservedField<std::map<Uuid, std::string>> drafts{observation_, {}};
    ConversationStore& conversationStore() const noexcept { return *conversationStore_; }
    const ConversationSessionStore& conversationSessions() const noexcept { return *conversationSessions_; }

    // ---- Runs ----------------------------------------------------------------------------------
    ObservedField<std::optional<Uuid>> runningConversationID{observation_, std::nullopt};
    ObservedField<std::optional<Uuid>> runSnapshotConversationID{observation_, std::nullopt};
    ObservedField<std::optional<SystemTime>> runningTurnStartedAt{observation_, std::nullopt};
    ObservedField<std::map<Uuid, std::string>> runPreparationErrors{observation_, {}};
    // Entries are set, never removed.
    ObservedField<std::map<Uuid, std::string>> conversationLengthRefusals{observation_, {}};
    ObservedField<std::map<Uuid, std::uint64_t>> runPreparationBudgetTargets{observation_, {}};

    // ---- New-chat defaults and appearance ------------------------------------------------------
    const NewChatDefaults& defaults() const noexcept { return defaults_.get(); }
    ObservationRegistrar& defaultsObservation() noexcept { return defaults_.observation(); }
    // Stores (notifying on a change) and, when persisting, writes the JSON under defaultsKey on
    // every assignment, also one that changes nothing. A read-ahead depth that changes to one outside
    // 0...1 is refused instead: nothing is stored and defaultsEntryRefusal says why.
    void setDefaults(NewChatDefaults value);
    // The words of the last new-chat default refused where it was entered (a budget outside what the
    // model can run here, a read-ahead depth outside its range); cleared by the next accepted entry.
    ObservedField<std::optional<std::string>> defaultsEntryRefusal{observation_, std::nullopt};
    AppAppearance appearance() const noexcept { return appearance_.get(); }
    ObservationRegistrar& appearanceObservation() noexcept { return appearance_.observation(); }
    // Stores (notifying on a change) and, when persisting, writes the raw text on every assignment.
    void setAppearance(AppAppearance value);
    const std::string& defaultsKey() const noexcept { return defaultsKey_; }
    UserDefaults& userDefaults() const noexcept { return *userDefaults_; }
    bool persistsDefaults() const noexcept { return persistsDefaults_; }

    // ---- Catalog and publications --------------------------------------------------------------
    ObservedField<std::vector<CatalogEntry>> entries{observation_, {}};
    ObservedField<ModelCatalogSnapshot> snapshot{observation_, {}};
    ObservedField<std::map<ModelID, ArtifactCensus>> preparedArtifactCensuses{observation_, {}};
    ObservedField<std::map<ModelID, DeepSeekV4MemoryDialInputs::ArtifactProfile>> preparedDeepSeekLadders{observation_,
                                                                                                          {}};
    ObservedField<std::map<Uuid, std::uint64_t>> preparedWorkingSetReserves{observation_, {}};
    AlwaysNotifiedField<std::map<ModelID, ResponseCeiling>> preparedResponseCeilings{observation_, {}};
    ObservedField<std::map<ModelID, Qwen4DialLadder>> preparedQwen4Ladders{observation_, {}};
    ObservedField<std::map<Uuid, std::int64_t>> preparedPromptTokenCounts{observation_, {}};
    ObservedField<std::vector<CatalogDivergence>> divergences{observation_, {}};
    ObservedField<std::optional<CatalogError>> catalogError{observation_, std::nullopt};
    ObservedField<std::optional<std::string>> catalogCacheWarning{observation_, std::nullopt};
    ObservedField<std::vector<PublishedModelReference>> publishedModels{observation_, {}};
    ObservedField<ModelCatalogSnapshot::Origin> publishedModelsOrigin{observation_,
                                                                      ModelCatalogSnapshot::Origin::bundled};
    ObservedField<bool> isRefreshingPublishedModels{observation_, false};
    ObservedField<bool> hasCompletedPublishedModelLoad{observation_, false};
    ObservedField<bool> didAttemptPublishedModelLoadThisLaunch{observation_, false};
    ObservedField<PublishedReferenceSet> publishedResolutionsInFlight{observation_, {}};
    ObservedField<PublishedFailureMap> publishedResolutionFailures{observation_, {}};
    ObservedField<PublishedReferenceSet> attemptedLocalPublishedResolutions{observation_, {}};
    ObservedField<bool> isRefreshing{observation_, false};
    ObservedField<bool> didRequestPublishedRefreshForLocalDivergence{observation_, false};
    bool allowsLiveCatalogRefresh() const noexcept { return allowsLiveCatalogRefresh_; }
    ModelCatalog& catalogService() const noexcept { return *catalogService_; }
    const std::shared_ptr<ModelCatalog>& catalogServicePointer() const noexcept { return catalogService_; }
    const std::shared_ptr<CatalogCache>& catalogCache() const noexcept { return catalogCache_; }
    ObservedField<CatalogSort> catalogSort{observation_, CatalogSort::size};

    // ---- Storage, installed models, assessments and calibrations --------------------------------
    const DeviceProfile& device() const noexcept { return device_; }
    const std::shared_ptr<StorageManaging>& storage() const noexcept { return storage_; }
    const std::shared_ptr<InstalledModels>& installed() const noexcept { return installed_; }
    const std::shared_ptr<VolumeAssessments>& assessments() const noexcept { return assessments_; }
    ObservedField<std::vector<VolumeDescriptor>> volumes{observation_, {}};
    ObservedField<std::optional<std::string>> volumeError{observation_, std::nullopt};
    ObservedField<std::map<std::string, VolumeCalibration>> calibrations{observation_, {}};

    // ---- Downloads -----------------------------------------------------------------------------
    AlwaysNotifiedField<std::map<DownloadJobID, ControllerPointer>> downloadJobs{observation_, {}};
    AlwaysNotifiedField<std::map<ModelID, ControllerPointer>> downloadDrafts{observation_, {}};
    ObservedField<std::map<ModelID, DownloadJobID>> selectedDownloadJob{observation_, {}};
    AlwaysNotifiedField<std::map<DownloadJobID, PendingRestoredDownload>> pendingRestoredDownloads{observation_, {}};
    ObservedField<std::vector<DownloadRecoveryIssue>> downloadRecoveryIssues{observation_, {}};
    ObservedField<std::optional<std::string>> downloadSetupError{observation_, std::nullopt};
    ObservedField<std::optional<std::string>> downloadServiceError{observation_, std::nullopt};
    ObservedField<std::optional<std::string>> artifactRegistrationError{observation_, std::nullopt};
    ObservedField<std::optional<DiscoveredArtifact>> localCopyRemovalInFlight{observation_, std::nullopt};
    ObservedField<std::map<std::string, std::string>> localCopyRemovalOutcome{observation_, {}};
    ObservedField<bool> isRecoveringDownloads{observation_, false};
    ObservedField<bool> didCompleteDownloadRestore{observation_, false};
    // Task handles compare by identity.
    ObservedField<std::shared_ptr<MainTaskHandle>> downloadRestoreTask{observation_, nullptr};

    // ---- History and services ------------------------------------------------------------------
    // Newest first, in memory only.
    ObservedField<std::vector<RunRecord>> history{observation_, {}};
    RunController& run() const noexcept { return *run_; }
    const std::shared_ptr<RunController>& runPointer() const noexcept { return run_; }
    // Replaced by their owners; not observed.
    std::shared_ptr<ReplyBackgroundContinuation> replyContinuation;
    std::shared_ptr<MainTaskHandle> replyContinuationProgressTask;
    const std::shared_ptr<DownloadManaging>& downloadManager() const noexcept { return downloadManager_; }
    const std::shared_ptr<DownloadStateStore>& downloadStateStore() const noexcept { return downloadStateStore_; }
    bool restoresPersistedDownloads() const noexcept { return restoresPersistedDownloads_; }
    const ModelRuntimeRegistry& runtimes() const noexcept { return *runtimes_; }
    const std::shared_ptr<K3CodedDevelopmentBinding>& codedDevelopment() const noexcept { return codedDevelopment_; }
    const std::shared_ptr<Qwen4Binding>& qwen4() const noexcept { return qwen4_; }

    // ---- Navigation, panels and small queries --------------------------------------------------

    // Remembers where the window was (unless the settings already show), then shows the section.
    void openSettings(SettingsSection section);
    // Back to the remembered conversation when it still exists, else the chat list.
    void closeSettings();
    // Shows the conversation when it exists; otherwise nothing changes.
    void openConversation(const Uuid& id);
    void setConversationPanel(std::optional<ConversationPanel> panel);
    // A copy of the first conversation with this id, in list order.
    std::optional<Conversation> conversation(const Uuid& id) const;
    // Whether the settings list their Downloads section.
    bool hasDownloadActivity() const;
    // Asks the storage for the mounted volumes; a failure empties the list and keeps its text.
    void refreshVolumes();
    // Makes a draft controller for a model that has neither a draft nor a job.
    void ensureDownloadDraft(const ModelID& model);

    // ---- Recovery of cut-off replies -----------------------------------------------------------

    static constexpr std::string_view interruptedReplyText =
        "interrupted — the previous app session ended before this reply reached a terminal result";
    // Loads the conversations, closes every reply the previous launch cut off, moves V4.1 chats off
    // retired budgets, and sweeps sessions and traces of chats that no longer exist.
    void recoverInterruptedReplies(SystemTime launchDate);
    // The V4.1 chat budgets moved to the current minimum at launch.
    static std::set<std::uint64_t> retiredV41ConversationBudgets(const NewChatDefaultsPolicies& policies);

    // ---- Seams the orchestration fills ---------------------------------------------------------

    // Makes the draft controller of a model without a job; none when it cannot. The default makes
    // one over the model's catalog entry and the download manager.
    using DraftFactory = AppDraftFactory;
    void setDraftFactory(DraftFactory factory) { draftFactory_ = std::move(factory); }
    // Whether any transfer row is listed (the downloads list); none listed when unset.
    using TransferRowsQuery = AppTransferRowsQuery;
    void setHasTransferRows(TransferRowsQuery query) { hasTransferRows_ = std::move(query); }
    // Runs on every new discovery report of the installed models.
    using ReportChanged = AppReportChanged;
    void setOnInstalledReportChanged(ReportChanged hook) { onInstalledReportChanged_ = std::move(hook); }
    // Runs when the run controller's turn ends.
    using TurnEnded = AppTurnEnded;
    void setOnTurnEnded(TurnEnded hook) { onTurnEnded_ = std::move(hook); }

    // The download controllers' surroundings (executors, clock, volume names, index rule).
    DownloadControllerEnvironment downloadControllerEnvironment() const;

    // ---- Catalog snapshots, run availability, scan preparations and transfers (app/orchestration)

    // Catalog queries: fitness with this version's runtimes, whether the catalog still loads, the
    // entries and published models in display order, and the end of a published-model load.
    PlatformFitness platformFitness(const ModelDescriptor& descriptor) const;
    bool isCatalogLoading() const;
    std::vector<CatalogEntry> sortedEntries() const;
    // The sorted entries of which a discovered copy names the model (mounted or not).
    std::vector<CatalogEntry> localModelEntries() const;
    std::vector<PublishedModelReference> sortedPublishedModels() const;
    // The entry a published model stands for: same identity, from the hub at the same repository
    // and revision.
    std::optional<CatalogEntry> catalogEntry(const PublishedModelReference& published) const;
    // Both snapshots lack the model or describe it equally.
    bool descriptorUnchanged(const ModelID& model, const ModelCatalogSnapshot& other) const;
    void finishPublishedModelLoad();

    // Run availability and pickers.
    // The first entry of the model, in catalog order.
    std::optional<CatalogEntry> catalogEntry(const ModelID& model) const;
    // The runner capabilities of a catalogued model's registered runtime.
    std::optional<RunnerCapabilities> modelRuntime(const ModelID& model) const;
    ModelRunAvailability runAvailability(const ModelID& model) const;
    std::vector<ModelPickerChoice> modelPickerChoices() const;

    // Budget inputs and default plans.
    // The process's GPU residency limits (fixed figures under a test host), read once.
    static const GPUResidencyLimits& processGPUResidencyLimits();
    // The smaller of the recommended working set and the memory limit, among those known.
    std::optional<std::uint64_t> gpuResidencyCeilingBytes() const;
    // The prepared Qwen4 ladder with this device's policy and the residency ceiling.
    std::optional<Qwen4DialLadder> qwen4DialLadder() const;
    std::optional<MemoryProfile> memoryProfile(const ModelID& model, const std::optional<ArtifactCensus>& census) const;
    std::optional<BudgetPlan> qwen4BudgetPlan(std::uint64_t budgetBytes, std::int64_t maximumNewTokens,
                                              std::int64_t promptTokens) const;
    // The plan a new chat of the model starts with.
    std::optional<BudgetPlan> makeBudgetPlan(const ModelID& model) const;

    // Transfers: the downloads list, a model's controllers, the gate on new downloads, drafts and
    // forgetting.
    std::vector<TransferPresentation> transferPresentations() const;
    // The live controllers of the model, latest update first.
    std::vector<ControllerPointer> downloadControllers(const ModelID& model) const;
    // The model's selected job, else its latest one, else its draft.
    ControllerPointer downloadController(const ModelID& model) const;
    ControllerPointer downloadController(const DownloadJobID& job) const;
    void selectTransfer(const DownloadJobID& job);
    std::optional<std::string> downloadsUnavailableReason() const;
    std::optional<std::string> downloadStartBlocker(const ModelID& model) const;
    ControllerPointer draftForNewDownload(const ModelID& model);
    // A draft wired to this state: it moves to the live jobs when its job registers, and (with a
    // durable job store) registers its verified download.
    ControllerPointer makeDownloadController(const CatalogEntry& entry);
    bool canForgetTransfer(const DownloadJobID& job) const;
    // A refusal or a warning; nothing on a clean success.
    std::optional<std::string> forgetTransfer(const DownloadJobID& job);
    // Forgets every transfer tied to a removed copy; the joined failures, or nothing.
    std::optional<std::string> forgetTransfers(const DiscoveredArtifact& removedCopy);
    // Registers a verified download's folder as a storage location and passes its proof on.
    void registerVerifiedDownload(const DownloadJobID& job, const std::string& root,
                                  const std::optional<DownloadVerificationProof>& proof);
    // Fills the launch seams with this state's own operations (draft factory, transfer rows, the
    // scan hook) and wires the drafts made so far.
    void connectOrchestration();

    // Restoring saved downloads. The driver restores once (a second caller joins the running restore
    // and `whenDone` runs when it ends); a retry clears a finished restore first. The restore
    // cross-checks what the manager did and makes restored jobs live, pending or recovery issues.
    std::shared_ptr<MainTaskHandle> restoreSavedDownloadsIfNeeded(std::function<void()> whenDone = {});
    std::shared_ptr<MainTaskHandle> retryDownloadRestore(std::function<void()> whenDone = {});
    // One restore; `completion` is told whether every saved job was accounted for and none failed.
    std::shared_ptr<MainTaskHandle> restoreSavedDownloads(std::function<void(bool)> completion);
    void adoptRestoredJob(const DownloadJobState& state, const DownloadJobSummary& summary, const CatalogEntry& entry);
    // Adopts the pending restored jobs whose model the catalog now knows.
    void adoptPendingRestoredDownloads();
    // The models of the live and pending transfers, handed on with the current discovery report.
    void resolvePublishedModelsOfTransfers();
    // Callers waiting for the running restore; not observed.
    std::vector<std::function<void()>> downloadRestoreWaiters;

    // Catalog snapshots: puts a snapshot in force (narrowed to hub publications, bindings applied, a
    // repeated model identity keeping its first descriptor) and brings the entries, preparations,
    // differences, download controllers, default budgets, installed models and assessments in line.
    void applyCatalogSnapshot(const ModelCatalogSnapshot& incoming);

    // Published models: the refresh of the published list, the hand-over of local and transferred
    // models to the resolution of their publications, the one divergence-driven refresh per launch.
    std::shared_ptr<MainTaskHandle> refreshPublishedModels(std::function<void()> whenDone = {});
    void resolvePublishedModelsForLocalCopies(const DiscoveryReport& report);
    static bool hasLocalDivergence(const ModelCatalogSnapshot& snapshot, const std::vector<LocationScan>& locations);
    void requestRefreshForLocalDivergence(const DiscoveryReport& report);
    // Binds a published model to its catalog entry (a running resolution of the same reference is
    // joined, waiting in 25 ms steps); `completion` gets the entry, or the error (a cancelled wait
    // gets the cancellation error and records nothing).
    using PublishedResolution = std::function<void(const std::optional<CatalogEntry>&, std::exception_ptr)>;
    std::shared_ptr<MainTaskHandle> resolvePublishedModel(const PublishedModelReference& reference,
                                                          PublishedResolution completion = {});
    // Resolves, one after the other in one task, the published models of these identities whose
    // local copies outgrow the catalog and that were not attempted since the last refresh.
    void resolvePublishedModels(const std::set<ModelID>& models, const std::vector<LocationScan>& locations);
    bool needsLocalResolution(const PublishedModelReference& reference, const ModelCatalogSnapshot& catalog,
                              const std::vector<LocationScan>& locations) const;

    // Preparations after a storage scan: the coded K3 development binding, the Qwen4 ladder, the
    // DeepSeek dial inputs and the census of a model without catalog figures from installed copies,
    // then the publications of local copies and the divergence check. `refreshQwen4Publication`
    // runs once at launch.
    void installedReportDidChange(const DiscoveryReport& report);
    // The samples the report's locations hold that the launch takes on: each one's runtime replaces
    // its model's, its entry is put in force (which rescans), and its copy is fully verified once the
    // scan lists it complete, as a launch's own sample is.
    void adoptLocalSamples(const DiscoveryReport& report);
    void verifyAdoptedSamples();
    void bindCodedKimiK3Development(const DiscoveryReport& report);
    void prepareDialLadders();
    void prepareDeepSeekLadders();
    // For each model whose catalog entry states no memory figures (an artifact of its own, such as
    // the sample model): its runtime's preparation of the installed copy, so that the memory dial
    // prices what the copy holds before the first turn measures it.
    void prepareUnpricedArtifactCensuses();
    // The local coded K3 tree of a discovered copy from the upstream repository's files; runs the
    // build on a worker, `completion` gets the tree or the error.
    using CodedK3TreeBuilt =
        std::function<void(const std::optional<UnpublishedCodedK3Tree::Built>&, std::exception_ptr)>;
    std::shared_ptr<MainTaskHandle> buildUnpublishedCodedK3Tree(const DiscoveredArtifact& artifact,
                                                                std::vector<RepoFile> files,
                                                                CodedK3TreeBuilt completion);
    std::shared_ptr<MainTaskHandle> refreshQwen4Publication();
    // The installed copy of a model that its registered runtime accepts, or nothing.
    std::optional<ArtifactReference> installedReference(const ModelID& model) const;

    // Removing a local model copy: why it may not be removed now, the outcome of its last attempt,
    // and the removal (`completion` is told whether the folder was removed).
    std::optional<std::string> removalBlocker(const DiscoveredArtifact& copy) const;
    std::optional<std::string> removalOutcome(const DiscoveredArtifact& copy) const;
    void removeLocalCopy(const DiscoveredArtifact& copy, std::function<void(bool)> completion = {});

    // ---- (members of the catalog and transfer operations go above this line) ---------------------

private:
    AppModel(Arguments& arguments, AppModelContext context);
    void runLaunchWork(bool startsStorageMonitoring);
    ControllerPointer makeDefaultDraft(const ModelID& model);
    void loadDefaultsAndAppearance();
    NewChatDefaultsPolicies defaultsPolicies() const;
    void writeDefaults();
    // Writes the settings now; the first failure becomes the settings notice.
    void synchronizeSettings();

    AppModelContext context_;
    std::optional<LaunchRefusal> launchRefusal_;
    std::shared_ptr<ConversationStore> conversationStore_;
    std::shared_ptr<ConversationSessionStore> conversationSessions_;
    ObservedField<NewChatDefaults> defaults_{observation_, {}};
    ObservedField<AppAppearance> appearance_{observation_, AppAppearance::system};
    std::string defaultsKey_{newChatDefaultsKey};
    std::shared_ptr<UserDefaults> userDefaults_;
    bool persistsDefaults_ = false;
    bool settingsWriteFailureSaid_ = false;
    bool allowsLiveCatalogRefresh_ = false;
    std::shared_ptr<ModelCatalog> catalogService_;
    std::shared_ptr<CatalogCache> catalogCache_;
    DeviceProfile device_;
    std::shared_ptr<StorageManaging> storage_;
    std::shared_ptr<InstalledModels> installed_;
    std::shared_ptr<VolumeAssessments> assessments_;
    std::shared_ptr<RunController> run_;
    std::shared_ptr<DownloadManaging> downloadManager_;
    std::shared_ptr<DownloadStateStore> downloadStateStore_;
    bool restoresPersistedDownloads_ = false;
    std::shared_ptr<ModelRuntimeRegistry> runtimes_;
    std::shared_ptr<K3CodedDevelopmentBinding> codedDevelopment_;
    std::vector<CatalogEntry> measuredEntries_;
    std::shared_ptr<Qwen4Binding> qwen4_;
    std::shared_ptr<LocalSampleAdopting> sampleAdoption_;
    // The copies of samples taken on after launch that still wait for their full verification, by
    // artifact folder.
    std::map<std::string, ModelID> adoptedSamplesToVerify_;
    SystemTime launchDate_{};
    std::shared_ptr<VolumeChangeMonitor> volumeMonitor_;

    DraftFactory draftFactory_;
    TransferRowsQuery hasTransferRows_;
    ReportChanged onInstalledReportChanged_;
    TurnEnded onTurnEnded_;

public:
    // ---- Conversations, chat turns, chat settings and run records (app/orchestration) ----------

    // Conversation edits. Each finds the chat by id (an unknown id does nothing), applies its
    // change, deletes the decode session file when the change invalidates it, stamps the chat,
    // writes it and re-sorts the list.
    void updateConversation(const Uuid& id, const std::function<void(Conversation&)>& change);
    // Removes the reply that ends the chat; a chat ending with its prompt keeps earlier replies.
    void removeLastReply(const Uuid& id);
    // States the chat's budget as a figure (no longer following a preset).
    void setMemoryBudget(std::uint64_t bytes, const Uuid& id);
    // A blank title changes nothing but the chat is still stamped, saved and sorted.
    void renameConversation(const Uuid& id, std::string_view title);
    void setDeterministicReadAheadLayers(std::optional<std::int64_t> layers, const Uuid& id);
    void setMaximumNewTokens(std::int64_t tokens, const Uuid& id);
    // Reasoning effort "high" when on, "off" when off.
    void setThinking(bool on, const Uuid& id);
    void setExpertReadAhead(std::optional<std::int64_t> depth, const Uuid& id);
    void setExpertPoolSlots(std::optional<std::int64_t> slots, const Uuid& id);
    // Automatic (absent) read-ahead when `toAuto`, else 0 (off).
    void resetDeterministicReadAhead(bool toAuto, const Uuid& id);
    // Another model (and budget, when given), the knobs and reply limit conformed to its runner.
    void updateConversationInvalidatingSession(const Uuid& id, const ModelID& model,
                                               std::optional<std::uint64_t> budgetBytes,
                                               const RunnerCapabilities& capabilities);
    // Writes the document; a failure (or a store that keeps nothing) shows in conversationWriteError.
    void saveConversation(const Conversation& conversation);
    // Stable, newest `updatedAt` first.
    void sortConversations();
    // Stops or forgets its run, drops held state, session file, traces and per-chat results, then
    // deletes the document and moves the window off it.
    void deleteConversation(const Uuid& id);
    // An untouched chat (no messages, "New chat", blank draft, not running) a new chat may reuse.
    bool isReusableNewChat(const Conversation& conversation) const;
    std::optional<Uuid> reusableNewChatID() const;
    // "<data folder>/RunTraces", beside the conversations folder.
    std::string runTracesFolder() const;

    // New chats.
    // The model a new chat would use, or why none can yet.
    NewChatReadiness defaultModelForNewChat() const;
    // Reuses an untouched chat (its settings replaced) or makes a new one at the front; selects it.
    // None when the model cannot run now or has no entry or runtime.
    std::optional<Uuid> startNewChat(const ModelID& model);
    // At launch: a first chat when there is none, of the ready model, else of the defaults' model.
    std::optional<Uuid> openFirstChatIfNone();
    // The turn-ended step: the run's end recorded by finishTurn.
    static TurnEnded finishTurnStep();
    // Whether the model's run availability is `available`.
    bool isModelRunnable(const ModelID& model) const;

    // Chat settings and defaults.
    // Changes a chat's model (not while its turn runs); its budget follows a preset or is carried.
    void setModel(const ModelID& model, const Uuid& id);
    // Whether the chat's budget is its model's default budget or one of its plan's presets.
    bool budgetFollowsPreset(const Conversation& conversation) const;
    // Changes a chat's budget; a budget its plan accepts clears the last preparation refusal.
    void updateConversationSettings(std::uint64_t budgetBytes, const Uuid& id);
    // Makes the chat's budget the preset's figure and keeps it so: the figure is worked out again
    // whenever the chat or its draft is priced anew, until a budget is set by hand
    // (updateConversationSettings) or the chat is deleted. Not while the chat's turn runs.
    void chooseBudgetPreset(BudgetPlan::Preset preset, const Uuid& id);
    // The preset the chat's budget follows, if any.
    std::optional<BudgetPlan::Preset> chosenBudgetPreset(const Uuid& id) const;
    void setDefaultModelForNewChats(const ModelID& model);
    // Refuses (storing nothing, wording defaultsEntryRefusal) a budget the model's default plan
    // refuses: below its minimum or above the device ceiling.
    void setDefaultBudget(std::uint64_t budgetBytes, const ModelID& model);

    // A chat's memory plan, with what its last preparation measured (or the given figures).
    std::optional<BudgetPlan> budgetPlan(const Conversation& conversation) const;
    std::optional<BudgetPlan> budgetPlan(const Conversation& conversation, const std::optional<ArtifactCensus>& census,
                                         std::optional<std::uint64_t> workingSetReserveBytes) const;
    // The largest number of new tokens the chat may state, at least 1.
    std::int64_t responseTokenCeiling(const Conversation& conversation) const;

    // Chat turns.
    struct PreparedTurn {
        CatalogEntry entry;
        RunRequest request;
        std::shared_ptr<RunnerFacade> runner;
        std::optional<ArtifactCensus> artifactCensus;
        std::optional<std::int64_t> progressLayerCount;
        RunController::DecodeTokens decodeTokens;
        // The logits digest the new run is compared with (a retry's).
        std::optional<std::string> previousDigest;
    };
    // Sends the trimmed prompt: prepared on a copy of the chat, refused in words, or appended,
    // written and started.
    void sendPrompt(std::string_view text, const Uuid& id);
    bool canSend(const Conversation& conversation) const;
    bool canSendNow(const Uuid& id) const;
    // Throws ConversationLengthRefusal, RunError and the preparation's own errors; none when the
    // chat cannot be prepared for a reason the chat screen shows by itself.
    std::optional<PreparedTurn> prepareTurn(const Conversation& conversation,
                                            std::optional<std::string> previousDigest);
    void recordPreparedRuntime(const PreparedModelRuntime& prepared, const ModelID& model);
    // Before a model's first turn of the launch, prepares its runtime once without running it, so
    // the dial counts the composer's tokens with the model's tokenizer and prices their working set.
    void learnTurnPricing(const Conversation& conversation);
    std::optional<std::string> runPreparationError(const Uuid& id) const;
    std::optional<std::uint64_t> runPreparationBudgetTarget(const Uuid& id) const;
    bool isConversationLengthRefusal(const Uuid& id) const;
    // Throws ConversationLengthRefusal when the model's last preparation left a tokenizer and a
    // prompt ceiling and the conversation encodes past it; the encoding's errors pass through.
    void refuseKnownConversationLength(const Conversation& conversation) const;
    // The composer's text; typing drops the chat's last preparation results.
    void setDraft(std::string text, const Uuid& id);
    bool isTurnRunning(const Uuid& id) const;
    bool isStopping(const Uuid& id) const;
    RunSnapshot runSnapshot(const Uuid& id) const;
    std::optional<std::string> runningConversationNotice(const Uuid& id) const;
    void openRunningConversation();
    void startPreparedTurn(PreparedTurn turn, const Uuid& id);
    // The run ended: the reply (always one for an ended run), the run record, the running marks.
    void finishTurn(const RunSnapshot& snapshot);
    void resetReplyContinuation(const Uuid& id, std::int64_t maximumNewTokens);
    void recordRun(const RunSnapshot& snapshot);
    std::optional<RunRecordFile> lastRunRecordFile(const Uuid& id) const;
    // The calibration of the drive holding the model's preferred copy (innermost covering mount).
    std::optional<VolumeCalibration> volumeCalibration(const ModelID& model) const;
    // Answers the last prompt again once a new turn is prepared; a refusal keeps the old reply.
    void retryTurn(const Uuid& id);

    // Workloads, assessments and run records of the model pages.
    std::map<ModelID, TokenWorkload> tokenWorkloads() const;
    // Starts the assessment of the location behind `key` (with its scan when one carries the key).
    std::shared_ptr<MainTaskHandle> assessVolume(const StorageKey& key, std::function<void()> completion = {});
    std::optional<VolumeAssessmentReport> volumeAssessment(const ModelID& model) const;
    std::optional<ModelVerdict> assessmentVerdict(const ModelID& model) const;
    std::optional<double> measuredSecondsPerToken(const ModelID& model) const;
    std::vector<RunRecord> runRecords(const ModelID& model) const;

private:
    void recordPreparationRefusal(const Uuid& id, std::exception_ptr error, std::uint64_t statedBytes);
    // The runner of the latest turn, kept alive for its run (the controller holds it by reference)
    // until the next turn starts.
    std::shared_ptr<RunnerFacade> turnRunner_;
    // The chat as it was before the running turn changed it, and the composer's text then (for a
    // sent prompt): a turn the runner refuses before it runs puts both back.
    struct TurnRollback {
        Conversation conversation;
        std::optional<std::string> draft;
    };
    std::optional<TurnRollback> turnRollback_;
    // The reserve each model's latest preparation priced turns with, by prompt length: a finished
    // turn prices the chat's next turn with it (its prompt, the reply and a new message).
    std::map<ModelID, PreparedArtifactRuntimeInspection::WorkingSetReserve> turnReserves_;
    // The tokenizer of each model's latest preparation, which counts the next turn's prompt.
    std::map<ModelID, std::shared_ptr<const PromptTokenizing>> turnTokenizers_;
    // The largest prompt each model's last preparation accepts.
    std::map<ModelID, std::int64_t> promptTokenCeilings_;
    // The models whose runtime was prepared for pricing alone (once a launch, whatever came of it).
    std::set<ModelID> pricingPreparations_;
    // The next turn's reserve of each chat, priced when its last turn ended: what the dial shows
    // again once an edited draft sets a preparation's own reserve aside.
    std::map<Uuid, std::uint64_t> nextTurnReserves_;
    // The preset each chat's budget follows (chooseBudgetPreset), for this launch.
    std::map<Uuid, BudgetPlan::Preset> budgetPresets_;
    // Sets the chat's budget to its chosen preset's figure at the chat's current price.
    void followBudgetPreset(const Uuid& id);
    // Prices `turn` (the chat `id` as a turn would send it) and follows the chat's preset at that
    // price; nothing when the chat follows no preset.
    void followBudgetPresetFor(const Uuid& id, const Conversation& turn);
    void priceNextTurn(const Uuid& id);
    // Prices the turn of `turn` (the chat `id` as a turn would send it) plus `extraTokens`, with the
    // model's latest preparation: the dial then shows that turn. False when there is none to price with.
    bool priceTurn(const Uuid& id, const Conversation& turn, std::int64_t extraTokens);
    // Puts back the chat and draft the rollback holds and words the refusal beside the composer.
    void rollBackRefusedTurn(const TurnRollback& rollback, const RunError& refusal);

public:
    // ---- (members of the conversation and turn operations go above this line) --------------------
};

}  // namespace corvane
