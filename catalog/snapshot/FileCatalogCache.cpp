#include "catalog/snapshot/CatalogCache.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"

namespace corvane {

namespace {

// The whole file, or nothing when it does not exist. Throws FileError on other failures.
std::optional<std::string> readFileIfPresent(const std::string& path) {
    try {
        return readWholeFile(path, FileCatalogCache::fileCap);
    } catch (const FileError& error) {
        if (error.isNoSuchFile()) return std::nullopt;
        throw;
    }
}

bool isAbsolute(const std::optional<std::string>& value) { return value && value->starts_with('/'); }

}  // namespace

std::string FileCatalogCache::defaultURL() { return defaultURL(processEnvironment); }

std::string FileCatalogCache::defaultURL(const EnvironmentLookup& environment) {
    std::string folder;
    if (const auto xdg = environment("XDG_CACHE_HOME"); isAbsolute(xdg)) {
        folder = *xdg;
    } else if (const auto home = environment("HOME"); isAbsolute(home)) {
        folder = *home + "/.cache";
    } else {
        std::error_code error;
        folder = std::filesystem::temp_directory_path(error).string();
        if (error || folder.empty()) folder = "/tmp";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/corvane/model-catalog.json";
}

std::optional<ModelCatalogSnapshot> FileCatalogCache::load() {
    const auto text = readFileIfPresent(path_);
    if (!text) return std::nullopt;
    try {
        return ModelCatalogSnapshot::decode(*text);
    } catch (const StrictReadError&) {
        // Keep the bytes for inspection, out of the way of the next load; a failed move leaves
        // the file where it is and changes nothing about the answer.
        if (::rename(path_.c_str(), undecodablePath().c_str()) == 0) {
            try {
                syncFolder(parentFolder(path_));
            } catch (const FileError&) {}
        }
        throw;
    }
}

void FileCatalogCache::store(const ModelCatalogSnapshot& snapshot) {
    const std::string text = catalogSnapshotFileText(snapshot);
    const std::string folder = parentFolder(path_);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw FileError::fromErrno("mkdir", folder, error.value());
    writeFileAtomically(path_, text);
}

}  // namespace corvane
