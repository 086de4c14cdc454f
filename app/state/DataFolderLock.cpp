/*
 * Creates the data folder, takes an exclusive lock on a file inside it and hands both back in one
 * object, or throws when the lock is already held.
 */
#include "app/state/DataFolderLock.hpp"

#include "conversations/store/ConversationStore.hpp"
#include "conversations/store/FileAccess.hpp"

namespace corvane {

// The base class is initialised first, so the message is built from folder before the member takes
// the string over.
DataFolderInUse::DataFolderInUse(std::string folder)
    : std::runtime_error("Corvane is already running on " + folder +
                         ". Use its window, or quit it before starting Corvane again."),
      folder_(std::move(folder)) {}

DataFolderLock DataFolderLock::acquire(const std::string& folder) {
    // The folder must exist before a lock file can be opened inside it.
    systemFileAccess()->makeDirectories(folder, ConversationStore::folderMode);
    std::optional<FileLock> lock = FileLock::tryExclusive(folder + "/" + std::string(fileName), true);
    if (!lock) throw DataFolderInUse(folder);
    return DataFolderLock(folder, std::move(*lock));
}

std::optional<DataFolderLock> DataFolderLock::acquireApplicationData(const EnvironmentLookup& environment) {
    const std::optional<std::string> folder = applicationDataFolder(environment);
    if (!folder) return std::nullopt;
    return acquire(*folder);
}

}  // namespace corvane
