#include "kimi-k3/admission/K3ScratchFolder.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/files/FileError.hpp"
#include "platform/text/Uuid.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Renames without replacing: the final name is new, and an entry already there is never replaced.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat status {};
    if (::lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

K3ScratchFolder K3ScratchFolder::create(const fs::path& parent, std::string_view prefix) {
    const std::string name = std::string(prefix) + Uuid::random().text();
    // Built under a name no cleaner looks at, and given its final name once its lock is held.
    const fs::path staging = parent / ("." + name + ".creating");
    const fs::path final = parent / name;
    if (::mkdir(staging.c_str(), 0700) != 0) throw FileError::fromErrno("mkdir", staging.string(), errno);
    try {
        if (::chmod(staging.c_str(), 0700) != 0) throw FileError::fromErrno("chmod", staging.string(), errno);
        std::optional<FileLock> lock = FileLock::tryExclusive((staging / lockFileName).string(), true);
        if (!lock) throw FileError::fromErrno("flock", (staging / lockFileName).string(), EWOULDBLOCK);
        if (renameNoReplace(staging, final) != 0) throw FileError::fromErrno("rename", final.string(), errno);
        return K3ScratchFolder(final, std::move(*lock));
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
}

K3ScratchFolder::K3ScratchFolder(K3ScratchFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.lock_.reset();
    other.path_.clear();
}

void K3ScratchFolder::remove() noexcept {
    if (!lock_) return;
    removeQuietly(path_);
    lock_.reset();
}

std::vector<std::string> removeAbandonedK3ScratchFolders(const fs::path& parent) {
    std::vector<fs::path> candidates;
    std::error_code error;
    for (fs::directory_iterator listing(parent, error), end; !error && listing != end; listing.increment(error)) {
        const std::string name = listing->path().filename().string();
        const bool scratch = name.starts_with(K3ScratchFolder::rootedPrefix) ||
                             name.starts_with(K3ScratchFolder::censusPrefix) ||
                             name.starts_with(K3ScratchFolder::translatedPrefix);
        std::error_code kindError;
        if (scratch && listing->is_directory(kindError) && !listing->is_symlink(kindError)) {
            candidates.push_back(listing->path());
        }
    }
    std::vector<std::string> removed;
    for (const fs::path& candidate : candidates) {
        try {
            const auto lock = FileLock::tryExclusive((candidate / K3ScratchFolder::lockFileName).string(), false);
            if (!lock) continue;
            removeQuietly(candidate);
            removed.push_back(candidate.filename().string());
        } catch (const FileError&) {
            continue;  // a lock file that cannot be opened: not ours to judge
        }
    }
    return removed;
}

}  // namespace corvane
