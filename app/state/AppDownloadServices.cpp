/*
 * Builds the download services in one of two forms. The live form settles the root folder, creates
 * the jobs folder and gives the manager and the returned services the same state store. The
 * stand-by form has a refusing manager, no state store, and the reason as its setup error.
 */
#include "app/state/AppDownloadServices.hpp"

#include "app/state/UnavailableDownloadManager.hpp"
#include "conversations/store/FileAccess.hpp"
#include "downloads/manager/DownloadManager.hpp"
#include "platform/files/FileError.hpp"

namespace corvane {

AppDownloadServices AppDownloadServices::makeLive(std::shared_ptr<StorageManaging> storage,
                                                  std::optional<std::string> root, const EnvironmentLookup& environment,
                                                  std::shared_ptr<HTTPTransport> transport) {
    const std::shared_ptr<FileAccess> files = systemFileAccess();
    // The environment is consulted only when no root is given, so a caller that passes one does
    // not depend on XDG_DATA_HOME or HOME.
    if (!root) {
        const std::optional<std::string> support = applicationSupportFolder(environment);
        if (!support) {
            throw FileError::named(FileError::Kind::noSuchFile, "$XDG_DATA_HOME",
                                   "no data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
        }
        files->makeDirectories(*support, 0700);
        root = applicationDataFolder(environment);
    }
    const std::string jobs = *root + "/DownloadJobs";
    // Mode 0700 is for the owner alone. The folder is made before the store is constructed over
    // it; a root of "/data" gives "/data/DownloadJobs".
    files->makeDirectories(jobs, 0700);

    auto stateStore = std::make_shared<FileDownloadStateStore>(jobs);
    DownloadManagerServices services;
    services.transport = std::move(transport);
    services.storage = std::move(storage);
    services.stateStore = stateStore;
    AppDownloadServices live;
    live.manager = std::make_shared<DownloadManager>(std::move(services));
    live.stateStore = std::move(stateStore);
    live.restoresPersistedJobs = true;
    return live;
}

AppDownloadServices AppDownloadServices::standBy(const std::string& reason) {
    AppDownloadServices services;
    services.manager = std::make_shared<UnavailableDownloadManager>(reason);
    services.restoresPersistedJobs = false;
    services.setupError = reason;
    return services;
}

}  // namespace corvane
