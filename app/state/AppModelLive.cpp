// The live launch: the services built in their fixed order, the state object over them, and the
// launch work that follows it.
#include <algorithm>

#include "app/families/ProductFamilies.hpp"
#include "app/installed/VerificationSeams.hpp"
#include "app/probe/LaunchArguments.hpp"
#include "app/state/AppLaunchEnvironment.hpp"
#include "app/state/CatalogEntries.hpp"
#include "catalog/snapshot/BundledCatalog.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "model-folders/BookmarkPersistence.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "model-folders/SecurityScopedURLCoding.hpp"
#include "storage-locations/ledger/BookmarkLedger.hpp"
#include "storage-locations/manager/StorageManager.hpp"
#include "verification/checkpoints/ArtifactVerificationCheckpointStore.hpp"
#include "verification/unpublished/UnpublishedTreeTransport.hpp"

namespace corvane {
namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes pass unchanged.
// For example 'Q' is 81, and 81 - 65 + 97 gives 113, which is 'q'.
std::string liveLowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

// The location store and the manager share one URL coding object. The bookmarks and the ledger
// share one defaults object and are kept apart by their key prefixes, so the prefixes must stay
// different and must not change between launches if saved entries are to be found again.
std::shared_ptr<StorageManaging> AppModel::makeLiveStorage(std::shared_ptr<UserDefaults> defaults,
                                                           const EnvironmentLookup& environment) {
    auto coding = std::make_shared<SystemSecurityScopedURLCoding>();
    std::optional<std::string> held;
    // Adapts the optional string lookup to the getenv style that returns a plain pointer. The text
    // lives in the single variable held, so a pointer is good only until the next lookup, and null
    // means the variable is not set.
    const auto variable = [&](const char* name) -> const char* {
        held = environment(name);
        return held ? held->c_str() : nullptr;
    };
    return std::make_shared<StorageManager>(
        std::make_shared<SecurityScopedLocationStore>(
            coding, std::make_shared<UserDefaultsBookmarkPersistence>(defaults, "corvane.kit.location.")),
        std::make_shared<UserDefaultsBookmarkLedger>(defaults, "corvane.kit.ledger."), coding,
        StorageManager::sandboxContainerURL(variable));
}

// Turns a failure to open into a usable store plus a notice, so the launch goes on. The notice is
// empty on success. Only std::exception and its subclasses are caught; anything else thrown passes
// to the caller.
AppModel::OpenedConversationStore AppModel::openConversationStore(
    const std::function<std::shared_ptr<ConversationStore>()>& open) {
    try {
        return {open(), std::nullopt};
    } catch (const std::exception& error) {
        return {std::shared_ptr<ConversationStore>(new ConversationStore(ConversationStore::makeReviewPreview())),
                "Conversation storage could not be opened; chats from this launch will not be saved: " +
                    std::string(error.what())};
    }
}

bool AppModel::runsAsTestHost(const EnvironmentLookup& environment) {
    // Only presence counts, so a variable that is set to an empty text also marks a test host.
    return environment("XCTestConfigurationFilePath").has_value() || environment("XCTestBundlePath").has_value();
}

GPUResidencyLimits AppModel::processGPUResidencyLimits(bool runsAsTestHost) {
    // Fixed figures keep what is derived from them the same on every machine that runs the tests;
    // a normal process takes the current limits instead.
    if (runsAsTestHost) return GPUResidencyLimits{26'800'603'136ull, 40'200'904'704ull, 20'100'448'256ull};
    return GPUResidencyLimits::current();
}

// The panel is handled first because the start argument can return early. Values are compared in
// lower case: "-CorvaneStart STORAGE" becomes "storage", equals the folded "Storage" and opens
// that section. An unknown start value leaves the destination as it was.
void AppModel::applyLaunchArguments(const std::vector<std::string>& arguments) {
    if (auto panel = launchArgumentValue("-CorvanePanel", arguments)) {
        const std::string chosen = liveLowercased(*panel);
        // Stays empty when no text matches, and the call below is made all the same, so an unknown
        // panel name passes no panel rather than being ignored.
        std::optional<ConversationPanel> selected;
        for (ConversationPanel candidate : allConversationPanels()) {
            if (liveLowercased(std::string(rawValue(candidate))) == chosen) selected = candidate;
        }
        setConversationPanel(selected);
    }
    if (auto start = launchArgumentValue("-CorvaneStart", arguments)) {
        const std::string chosen = liveLowercased(*start);
        if (chosen == "chats") {
            destination.set(Destination::chats());
            return;
        }
        for (SettingsSection section : allSettingsSections()) {
            if (liveLowercased(std::string(rawValue(section))) == chosen) {
                openSettings(section);
                return;
            }
        }
    }
}

std::shared_ptr<AppModel> AppModel::makeLive(AppLaunchEnvironment environment) {
    // Asks the factory anew at each call, so the services below do not share a transport unless
    // the factory itself returns a shared one.
    const auto newTransport = [&]() -> std::shared_ptr<HTTPTransport> {
        return environment.makeTransport ? environment.makeTransport() : std::make_shared<URLSessionTransport>();
    };
    const std::shared_ptr<UserDefaults>& defaults = environment.userDefaults;
    AppModelContext context = environment.context;
    // The context must have a clock from here on, because the launch date below calls it without a
    // check.
    if (!context.now) context.now = [] { return std::chrono::system_clock::now(); };
    context.runsAsTestHost = runsAsTestHost(environment.environment);
    if (!context.hubTransport) context.hubTransport = newTransport();

    // The catalog cache and the launch snapshot.
    auto cache = std::make_shared<FileCatalogCache>(
        environment.catalogCachePath.empty() ? FileCatalogCache::defaultURL() : environment.catalogCachePath);
    // Models supplied by the environment take precedence, and the cache is then not read at all.
    // With neither source, the bundled catalog is used, reduced to its pinned part.
    std::optional<ModelCatalogSnapshot> saved =
        environment.models ? std::optional(environment.models->catalog) : savedCatalogSnapshot(*cache);
    // Also true when the environment supplied the models, which keeps the refresh queued near the
    // end from running over them.
    const bool foundSavedSnapshot = saved.has_value();
    ModelCatalogSnapshot launchSnapshot = saved ? std::move(*saved) : pinnedOnly(bundledCatalogSnapshot());

    // Storage; the retired destination name is forgotten at every live launch.
    std::shared_ptr<StorageManaging> storage = makeLiveStorage(defaults, environment.environment);
    storage->forgetLocation(StorageKey{std::string(forgottenDestinationKey)});

    // Downloads, else the stand-by service with the reason.
    AppDownloadServices downloads;
    try {
        downloads = AppDownloadServices::makeLive(storage, std::nullopt, environment.environment, newTransport());
    } catch (const std::exception& error) {
        downloads = AppDownloadServices::standBy(error.what());
    }

    // Conversations, else a throw-away store and the notice.
    const EnvironmentLookup lookup = environment.environment;
    // The lambda is called before this statement ends, so capturing lookup by reference is sound.
    OpenedConversationStore conversations = openConversationStore([&lookup] {
        return std::shared_ptr<ConversationStore>(
            new ConversationStore(ConversationStore::makeLive(systemFileAccess(), lookup)));
    });

    // Refers to the executor itself and not to the context, so it can still be used after the
    // context has been moved into make.
    MainExecutor& main = *context.executors.main;
    auto announcer = UserNotificationAnnouncer::make(environment.notificationCenter, main);

    // The coded K3 development binding, only with the development setting.
    const bool bindsCodedK3 = defaults->boolean(codedK3DevelopmentKey).value_or(false);
    std::shared_ptr<UnpublishedTreeTransport> treeTransport;
    std::shared_ptr<K3CodedDevelopmentBinding> codedDevelopment;
    if (bindsCodedK3) {
        treeTransport = std::make_shared<UnpublishedTreeTransport>(newTransport());
        codedDevelopment = std::make_shared<K3CodedDevelopmentBinding>(treeTransport);
    }
    auto qwen4 = std::make_shared<Qwen4Binding>(newTransport(), defaults);

    // Verification and the installed models.
    auto ledger = std::make_shared<UserDefaultsVerificationLedger>(defaults, "corvane.kit.verified.");
    auto checkpoints = std::make_shared<UserDefaultsVerificationCheckpointStore>(defaults, "corvane.kit.verifying.");
    auto backgroundWork = std::make_shared<UnsuspendedVerificationWork>();
    // Needs the launch snapshot, which is moved into the arguments later; this call has to stay
    // before that move.
    auto installed = InstalledModels::make(storage, launchSnapshot, ledger, context.executors);
    installed->setVerificationDesktop(announcer, backgroundWork,
                                      environment.applicationIsFrontmost ? environment.applicationIsFrontmost
                                                                         : std::function<bool()>([] { return true; }));
    // The environment's own transport wins, then the tree transport if the coded binding is on,
    // and otherwise a new one. In the second case verification and the binding use the same
    // object.
    std::shared_ptr<HTTPTransport> verificationTransport =
        environment.models && environment.models->verificationTransport ? environment.models->verificationTransport
        : treeTransport                                                 ? std::shared_ptr<HTTPTransport>(treeTransport)
                                                                        : newTransport();
    if (environment.sampleAdoption) {
        // Wraps the transport chosen above, so this must come after the choice and before the
        // verifier receives it. The callback below holds its own copy of the adoption pointer
        // because the environment parameter ends with this function.
        verificationTransport = environment.sampleAdoption->routingTrees(std::move(verificationTransport));
        installed->setLocalDigestRecordOf([adoption = environment.sampleAdoption](const DiscoveredArtifact& copy) {
            return adoption->localDigestRecord(copy);
        });
    }
    installed->setVerifierSources(std::move(verificationTransport), checkpoints,
                                  environment.models ? environment.models->verificationRecordName : std::nullopt);

    std::vector<ProductModelRuntimeProvider> providers = makeProductRuntimeProviders(bindsCodedK3);
    if (environment.models) {
        for (const ProductModelRuntimeProvider& replacement : environment.models->runtimes) {
            // Removing before adding leaves one provider per replaced model. If two replacements
            // name the same model, the later one stays, and replacements end up at the back of the
            // list.
            std::erase_if(providers, [&](const auto& provider) { return provider.model == replacement.model; });
            providers.push_back(replacement);
        }
    }
    auto runtimes = std::make_shared<ModelRuntimeRegistry>(providers);

    Arguments arguments;
    arguments.snapshot = std::move(launchSnapshot);
    arguments.catalogCache = cache;
    // A launch with supplied models must keep them, so it does not fetch a live catalog.
    arguments.allowsLiveCatalogRefresh = !environment.models;
    arguments.runtimes = std::move(runtimes);
    arguments.conversationStore = std::move(conversations.store);
    arguments.conversationStorageError = std::move(conversations.notice);
    arguments.userDefaults = defaults;
    arguments.persistsDefaults = true;
    arguments.storage = storage;
    arguments.downloadServices = std::move(downloads);
    arguments.launchDate = context.now();
    arguments.installed = std::move(installed);
    arguments.startsStorageMonitoring = true;
    arguments.codedDevelopment = std::move(codedDevelopment);
    arguments.qwen4 = std::move(qwen4);
    if (environment.models) arguments.measuredEntries = environment.models->measuredEntries;
    arguments.sampleAdoption = environment.sampleAdoption;
    arguments.volumeMonitor =
        environment.makeVolumeMonitor ? environment.makeVolumeMonitor() : std::make_shared<VolumeChangeMonitor>();
    const AppLaunchOrchestration& steps = environment.orchestration;
    // The hooks are put in before make, since the context is moved into it and later changes here
    // would not reach the model.
    context.draftFactory = steps.draftFactory;
    context.hasTransferRows = steps.hasTransferRows;
    context.onInstalledReportChanged = steps.onInstalledReportChanged;
    context.onTurnEnded = steps.onTurnEnded;
    std::shared_ptr<AppModel> model = make(std::move(arguments), std::move(context));

    if (steps.refreshQwen4Publication) steps.refreshQwen4Publication(*model);

    // The callbacks below hold the model weakly, so neither the announcer nor a queued task keeps
    // it alive, and each does nothing once it is gone.
    std::weak_ptr<AppModel> weak = model;
    announcer->setOnOpenModels([weak] {
        if (auto self = weak.lock()) self->openSettings(SettingsSection::models);
    });
    // Handed over after the callback is set, so a notification opened straight away finds its
    // handler in place.
    if (environment.setNotificationDelegate) environment.setNotificationDelegate(announcer);

    // Saved downloads are queued on the main executor ahead of the catalog refresh, and neither is
    // called directly here.
    if (steps.restoreSavedDownloads) {
        main.async([weak, restore = steps.restoreSavedDownloads] {
            if (auto self = weak.lock()) restore(*self);
        });
    }
    if (!foundSavedSnapshot && steps.refreshPublishedModels) {
        main.async([weak, refresh = steps.refreshPublishedModels] {
            if (auto self = weak.lock()) refresh(*self);
        });
    }
    // Runs directly and before the destination is chosen, so a chat it adds is the one shown
    // first. The list is read again below because this step may have changed it.
    if (model->conversations.get().empty() && steps.startFirstChat) steps.startFirstChat(*model);

    if (!model->conversations.get().empty()) {
        model->destination.set(Destination::conversation(model->conversations.get().front().id));
    } else {
        model->destination.set(Destination::chats());
    }
    // Comes after the default destination so that a start argument can override it; placed
    // earlier, its choice would be overwritten.
    model->applyLaunchArguments(environment.arguments);
    if (environment.probeOutput) {
        printDeviceProbeReportIfRequested(environment.arguments, *environment.probeOutput, environment.makeProbeReport);
    }
    return model;
}

}  // namespace corvane
