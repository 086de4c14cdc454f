// Everything a live launch takes from its surroundings, injected so tests never touch the real
// ones: arguments, environment variables, the defaults store, the cache file, executors and clock,
// the device and GPU probes, the frontmost query, the notification centre, HTTP transports and the
// volume watcher; and the orchestration steps that later layers add to the launch.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/notifications/NotificationCenter.hpp"
#include "app/notifications/UserNotificationAnnouncer.hpp"
#include "app/probe/DeviceCapabilityProbeReport.hpp"
#include "app/state/AppModel.hpp"
#include "app/state/LocalSampleAdopting.hpp"
#include "hub/http/HTTPTransport.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/paths/ApplicationData.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"
#include "storage-locations/monitor/VolumeChangeMonitor.hpp"

namespace corvane {

// The launch steps that run operations of the catalog, transfer and conversation layers. Each is
// optional: an absent step is skipped.
struct AppLaunchOrchestration {
    // Made before the state is built, so its first drafts and first scan already use them.
    AppModel::DraftFactory draftFactory;
    AppModel::TransferRowsQuery hasTransferRows;
    AppModel::ReportChanged onInstalledReportChanged;
    AppModel::TurnEnded onTurnEnded;
    // Right after the state is built: the Qwen4 publication refresh.
    std::function<void(AppModel&)> refreshQwen4Publication;
    // Run later on the main executor (not awaited): the restore of saved downloads, and the
    // published-model refresh when no saved catalog existed.
    std::function<void(AppModel&)> restoreSavedDownloads;
    std::function<void(AppModel&)> refreshPublishedModels;
    // A first chat when the launch found none.
    std::function<void(AppModel&)> startFirstChat;
};

// Models a launch runs in place of the ones it would find (the sample model): the catalog, which is
// then neither read from the cache nor refreshed; runtimes replacing the product's of the same model;
// and the transport through which verifications read published trees.
struct AppLaunchModels {
    ModelCatalogSnapshot catalog;
    std::vector<ProductModelRuntimeProvider> runtimes;
    std::shared_ptr<HTTPTransport> verificationTransport;
    // The name of the local record of digests verificationTransport serves, when it is not the
    // publisher's.
    std::optional<std::string> verificationRecordName;
    // Entries measured from the copies the launch brings (their memory figures replace the
    // catalog's for the same model and repository).
    std::vector<CatalogEntry> measuredEntries;
};

struct AppLaunchEnvironment {
    std::vector<std::string> arguments;
    EnvironmentLookup environment = processEnvironment;
    // Both the standard store and the one the application entry hands over.
    std::shared_ptr<UserDefaults> userDefaults;
    // The catalog cache file; FileCatalogCache::defaultURL() when empty.
    std::string catalogCachePath;
    AppModelContext context;
    // A new base HTTP transport (each consumer gets its own).
    std::function<std::shared_ptr<HTTPTransport>()> makeTransport;
    std::function<bool()> applicationIsFrontmost;
    std::shared_ptr<NotificationCenter> notificationCenter;
    // Makes the announcer the receiver of the centre's clicks and presentation questions.
    std::function<void(const std::shared_ptr<UserNotificationAnnouncer>&)> setNotificationDelegate;
    std::function<std::shared_ptr<VolumeChangeMonitor>()> makeVolumeMonitor;
    // Where "-CorvaneDeviceProbe" prints, and the report it prints (the current one when unset).
    std::ostream* probeOutput = &std::cout;
    std::function<DeviceCapabilityProbeReport()> makeProbeReport;
    AppLaunchOrchestration orchestration;
    std::optional<AppLaunchModels> models;
    // Takes on the sample models the storage scans find, besides the launch's own (none: a folder
    // holding one lists no model).
    std::shared_ptr<LocalSampleAdopting> sampleAdoption;
};

}  // namespace corvane
