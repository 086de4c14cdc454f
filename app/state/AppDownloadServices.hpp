// The download services a launch hands to the application state: the manager (live, or the
// stand-by one that refuses every request), where jobs are saved, and why setup failed if it did.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hub/jobs/DownloadManaging.hpp"
#include "hub/jobs/DownloadStateStore.hpp"

namespace corvane {

struct AppDownloadServices {
    std::shared_ptr<DownloadManaging> manager;
    std::shared_ptr<DownloadStateStore> stateStore;
    bool restoresPersistedJobs = false;
    std::optional<std::string> setupError;
};

}  // namespace corvane
