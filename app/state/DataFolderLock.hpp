// One Corvane process per application data folder: the running process holds an exclusive lock on
// a file inside the folder for its whole life, and a second process on the same folder learns
// that before it reads or writes anything there.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files/FileLock.hpp"
#include "platform/paths/ApplicationData.hpp"

namespace corvane {

// Another process holds the folder. what(): "Corvane is already running on <folder>. Use its
// window, or quit it before starting Corvane again."
class DataFolderInUse : public std::runtime_error {
public:
    explicit DataFolderInUse(std::string folder);
    const std::string& folder() const noexcept { return folder_; }

private:
    std::string folder_;
};

class DataFolderLock {
public:
    // The lock file inside the data folder.
    static constexpr std::string_view fileName = ".corvane-instance.lock";

    // Creates `folder` (0700) when missing and takes the lock without waiting. Throws DataFolderInUse when
    // another open file holds it; other failures (a folder that cannot be created, a lock file that
    // cannot be opened) throw the platform's error.
    static DataFolderLock acquire(const std::string& folder);
    // The same for the application data folder of `environment`; absent when there is none (no
    // usable home).
    static std::optional<DataFolderLock> acquireApplicationData(const EnvironmentLookup& environment);

    const std::string& folder() const noexcept { return folder_; }

private:
    DataFolderLock(std::string folder, FileLock lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}

    std::string folder_;
    FileLock lock_;
};

}  // namespace corvane
