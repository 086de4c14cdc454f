// The private scratch folders of K3 runs and profiles ("k3-rooted-<UUID>" mirrors, "k3-census-<UUID>"
// translations and a run's "k3-translated-<UUID>" manifests): locked scratch folders, so that one
// left behind by an owner that is gone (a crash) is cleared away by the next run, and only such.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/LockedScratchFolder.hpp"

namespace corvane {

// A locked scratch folder under one of K3's prefixes.
class K3ScratchFolder : public LockedScratchFolder {
public:
    static constexpr std::string_view rootedPrefix = "k3-rooted-";
    static constexpr std::string_view censusPrefix = "k3-census-";
    static constexpr std::string_view translatedPrefix = "k3-translated-";

    // LockedScratchFolder::create under `prefix`; throws what it throws.
    static K3ScratchFolder create(const std::filesystem::path& parent, std::string_view prefix) {
        return K3ScratchFolder(LockedScratchFolder::create(parent, prefix));
    }

private:
    explicit K3ScratchFolder(LockedScratchFolder&& folder) : LockedScratchFolder(std::move(folder)) {}
};

// Removes every "k3-rooted-*", "k3-census-*" and "k3-translated-*" folder of `parent` whose lock can be taken (its
// owner is gone); folders whose lock is held, or that have no lock file, are left alone, and any
// failure skips the folder. Returns the names removed.
std::vector<std::string> removeAbandonedK3ScratchFolders(const std::filesystem::path& parent);

}  // namespace corvane
