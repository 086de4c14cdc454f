// The private scratch folders of K3 runs and profiles ("k3-rooted-<UUID>" mirrors, "k3-census-<UUID>"
// translations and a run's "k3-translated-<UUID>" manifests): owner-only (0700), marked in use by an exclusive lock on the
// ".lock" file inside, and removed by their owner. A folder appears under its final name only
// once its lock is held, so a folder whose lock can be taken was left behind by an owner that is
// gone (a crash), and only such folders are cleared away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FileLock.hpp"

namespace corvane {

class K3ScratchFolder {
public:
    static constexpr std::string_view rootedPrefix = "k3-rooted-";
    static constexpr std::string_view censusPrefix = "k3-census-";
    static constexpr std::string_view translatedPrefix = "k3-translated-";
    static constexpr std::string_view lockFileName = ".lock";

    // Makes "<parent>/<prefix><new upper-case UUID>" with mode 0700 and takes its lock. The parent
    // must exist. Throws FileError (the folder's "mkdir", "chmod" or "rename", or the lock's "open"
    // or "flock"); nothing is left behind on failure.
    static K3ScratchFolder create(const std::filesystem::path& parent, std::string_view prefix);

    K3ScratchFolder(K3ScratchFolder&& other) noexcept;
    K3ScratchFolder& operator=(K3ScratchFolder&&) = delete;
    K3ScratchFolder(const K3ScratchFolder&) = delete;
    K3ScratchFolder& operator=(const K3ScratchFolder&) = delete;
    ~K3ScratchFolder() { remove(); }

    const std::filesystem::path& path() const noexcept { return path_; }

    // Removes the folder with everything in it, then gives up the lock; a failure to remove is
    // ignored. Later calls do nothing.
    void remove() noexcept;

private:
    K3ScratchFolder(std::filesystem::path path, FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

    std::filesystem::path path_;
    std::optional<FileLock> lock_;
};

// Removes every "k3-rooted-*", "k3-census-*" and "k3-translated-*" folder of `parent` whose lock can be taken (its
// owner is gone); folders whose lock is held, or that have no lock file, are left alone, and any
// failure skips the folder. Returns the names removed.
std::vector<std::string> removeAbandonedK3ScratchFolders(const std::filesystem::path& parent);

}  // namespace corvane
