// The download services a launch hands to the application state: the manager (live, or the
// stand-by one that refuses every request), where jobs are saved, and why setup failed if it did.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hub/http/HTTPTransport.hpp"
#include "hub/jobs/DownloadManaging.hpp"
#include "hub/jobs/DownloadStateStore.hpp"
#include "platform/paths/ApplicationData.hpp"
#include "storage-locations/manager/StorageManaging.hpp"

namespace corvane {

struct AppDownloadServices {
    std::shared_ptr<DownloadManaging> manager;
    std::shared_ptr<DownloadStateStore> stateStore;
    bool restoresPersistedJobs = false;
    std::optional<std::string> setupError;

    // The live services: jobs saved under "<root>/DownloadJobs" (root: the application data
    // folder when none is given; the folder is created), a download manager over `transport`, the
    // storage and that store, restoring saved jobs. Throws when the folder cannot be found or made.
    static AppDownloadServices makeLive(std::shared_ptr<StorageManaging> storage, std::optional<std::string> root,
                                        const EnvironmentLookup& environment, std::shared_ptr<HTTPTransport> transport);
    // The stand-by services of a failed setup: every request refused with `reason`.
    static AppDownloadServices standBy(const std::string& reason);
};

}  // namespace corvane
