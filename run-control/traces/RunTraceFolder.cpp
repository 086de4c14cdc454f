/*
 * Opens the trace folder once, lists its .ndjson names, then reads times and removes entries
 * relative to the held descriptor, so a path renamed or replaced later does not redirect them. The
 * names are a snapshot taken by open(): an entry gone since then yields no time, and removing it
 * does nothing.
 */
#include "run-control/traces/RunTraceFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/AnchoredWalk.hpp"
#include "platform/files/FileError.hpp"

namespace corvane {

// A name that is just ".ndjson" counts as well.
bool isTraceName(const std::string& name) {
    constexpr std::string_view suffix = ".ndjson";
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<RunTraceFolder> RunTraceFolder::open(const std::string& path) {
    int descriptor = -1;
    try {
        // Never through a link or onto another mount: retention deletes only in the app's own folder.
        AnchoredFolder folder = openOwnedFolder(path);
        // A duplicate of its own, as `folder` ends with the try block.
        descriptor = ::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (descriptor < 0) return std::nullopt;
    // A second duplicate, because fdopendir takes over its descriptor and closedir closes it.
    const int listing = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    DIR* directory = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (directory == nullptr) {
        if (listing >= 0) ::close(listing);
        ::close(descriptor);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (isTraceName(name)) names.push_back(std::move(name));
    }
    ::closedir(directory);
    return RunTraceFolder(path, descriptor, std::move(names));
}

RunTraceFolder::RunTraceFolder(std::string path, int descriptor, std::vector<std::string> names)
    : path_(std::move(path)), descriptor_(descriptor), traceNames_(std::move(names)) {}

RunTraceFolder::RunTraceFolder(RunTraceFolder&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(other.descriptor_), traceNames_(std::move(other.traceNames_)) {
    // Leaves the moved-from object nothing to close, so the descriptor is closed once.
    other.descriptor_ = -1;
}

RunTraceFolder::~RunTraceFolder() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<SystemTime> RunTraceFolder::modificationTime(const std::string& name) const {
    struct stat facts {};
    if (::fstatat(descriptor_, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds{facts.st_mtim.tv_sec} + std::chrono::nanoseconds{facts.st_mtim.tv_nsec})};
}

// Without AT_REMOVEDIR, unlinkat refuses folders, so a subfolder with a trace name stays.
void RunTraceFolder::remove(const std::string& name) const { (void)::unlinkat(descriptor_, name.c_str(), 0); }

}  // namespace corvane
