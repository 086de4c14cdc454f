// A private scratch folder that says whether its owner is alive: owner-only (0700), marked in use by
// an exclusive lock on the ".lock" file inside, and removed by its owner. A folder appears under its
// final name only once its lock is held, so a folder whose lock can be taken was left behind by an
// owner that is gone (a crash, a kill), and only such folders are cleared away by the next owner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FileLock.hpp"

namespace corvane {

class LockedScratchFolder {
public:
    static constexpr std::string_view lockFileName = ".lock";

    // Makes "<parent>/<prefix><new upper-case UUID>" with mode 0700 and takes its lock. The parent
    // must exist. Throws FileError (the folder's "mkdir", "chmod" or "rename", or the lock's "open"
    // or "flock"); nothing is left behind on failure.
    static LockedScratchFolder create(const std::filesystem::path& parent, std::string_view prefix);

    LockedScratchFolder(LockedScratchFolder&& other) noexcept;
    LockedScratchFolder& operator=(LockedScratchFolder&&) = delete;
    LockedScratchFolder(const LockedScratchFolder&) = delete;
    LockedScratchFolder& operator=(const LockedScratchFolder&) = delete;
    ~LockedScratchFolder() { remove(); }

    const std::filesystem::path& path() const noexcept { return path_; }

    // Removes the folder with everything in it, then gives up the lock; a failure to remove is
    // ignored. Later calls do nothing.
    void remove() noexcept;

private:
    LockedScratchFolder(std::filesystem::path path, FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

    std::filesystem::path path_;
    std::optional<FileLock> lock_;
};

// Removes every folder of `parent` whose name starts with one of `prefixes` and whose lock can be
// taken (its owner is gone); folders whose lock is held, that have no lock file, or that are
// symbolic links are left alone, and any failure skips the folder. Returns the names removed.
std::vector<std::string> removeAbandonedScratchFolders(const std::filesystem::path& parent,
                                                       const std::vector<std::string_view>& prefixes);

}  // namespace corvane
