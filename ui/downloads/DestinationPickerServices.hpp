// What the destination picker asks of the application: the model's catalog entry and plan, the
// runtimes, the volumes, the storage service, why a download may not start, and the controller a
// start runs on (behind a small seam so that the picker can be driven without the application).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversations/fixtures/CatalogEntry.hpp"
#include "hub/destinations/DownloadDestinationLayout.hpp"
#include "hub/options/DownloadOptions.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "storage-locations/manager/StorageManaging.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"

namespace corvane {

// The controller a new download runs on.
class DownloadStarting {
public:
    virtual ~DownloadStarting() = default;
    // Hands folder, scope and options to the download; `done` runs on the main executor with
    // whether the download service took the job. From the call on the controller answers for the scope.
    virtual void start(std::string folder, std::shared_ptr<StorageScope> scope, DownloadOptions options,
                       std::function<void(bool)> done) = 0;
    // The sentence of the last operation that failed, if any.
    virtual std::optional<std::string> operationError() const = 0;
};

class DestinationPickerServices {
public:
    virtual ~DestinationPickerServices() = default;

    virtual std::optional<CatalogEntry> catalogEntry(const ModelID& model) const = 0;
    // The plan of the controller that the application shows for the model, once it has one.
    virtual std::optional<DownloadPlan> plan(const ModelID& model) const = 0;
    virtual bool hasRuntime(const ModelID& model) const = 0;

    // Asks the storage service for the mounted volumes again.
    virtual void refreshVolumes() = 0;
    virtual std::vector<VolumeDescriptor> volumes() const = 0;
    virtual std::optional<std::string> volumeError() const = 0;

    // Shared so that a worker computing the picker's facts keeps it alive.
    virtual std::shared_ptr<StorageManaging> storage() const = 0;
    virtual IndexVerdictRule indexVerdict() const = 0;

    virtual std::optional<std::string> downloadStartBlocker(const ModelID& model) const = 0;
    virtual std::shared_ptr<DownloadStarting> preparedDownloadController(const ModelID& model) = 0;
};

}  // namespace corvane
