/*
 * Creates scratch folders that are locked while in use and sweeps away those whose lock is free.
 * In create the rename comes last, because the sweep takes a matching folder with a free lock for
 * abandoned. Both ways of removing a folder hold its lock until the deletion has run.
 */
#include "platform/files/LockedScratchFolder.hpp"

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
int renameScratchNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS mean that the filesystem or kernel lacks RENAME_NOREPLACE; other errors
    // are final.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat status {};
    // lstat also finds a dangling symbolic link, which stat would report as missing.
    if (::lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

void removeScratchQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

LockedScratchFolder LockedScratchFolder::create(const fs::path& parent, std::string_view prefix) {
    // With prefix "job-" the folder is built as ".job-<UUID>.creating" and becomes "job-<UUID>";
    // the leading dot keeps it from matching "job-" in the sweep.
    const std::string name = std::string(prefix) + Uuid::random().text();
    // Built under a name no cleaner looks at, and given its final name once its lock is held.
    const fs::path staging = parent / ("." + name + ".creating");
    const fs::path final = parent / name;
    if (::mkdir(staging.c_str(), 0700) != 0) throw FileError::fromErrno("mkdir", staging.string(), errno);
    try {
        // The umask can take bits away from mkdir's mode; chmod sets exactly 0700.
        if (::chmod(staging.c_str(), 0700) != 0) throw FileError::fromErrno("chmod", staging.string(), errno);
        std::optional<FileLock> lock = FileLock::tryExclusive((staging / lockFileName).string(), true);
        if (!lock) throw FileError::fromErrno("flock", (staging / lockFileName).string(), EWOULDBLOCK);
        // The lock is on the open file, not on its path, so it stays held across the rename.
        if (renameScratchNoReplace(staging, final) != 0) throw FileError::fromErrno("rename", final.string(), errno);
        return LockedScratchFolder(final, std::move(*lock));
    } catch (...) {
        removeScratchQuietly(staging);
        throw;
    }
}

LockedScratchFolder::LockedScratchFolder(LockedScratchFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    // A moved-from optional still holds a value. Without the reset, the other object's remove()
    // would pass its lock check and go on to delete.
    other.lock_.reset();
    other.path_.clear();
}

void LockedScratchFolder::remove() noexcept {
    if (!lock_) return;
    // Deletes before unlocking, so that no sweep can take the lock while the folder is half
    // removed.
    removeScratchQuietly(path_);
    lock_.reset();
}

std::vector<std::string> removeAbandonedScratchFolders(const fs::path& parent,
                                                       const std::vector<std::string_view>& prefixes) {
    // Collected first and removed afterwards, so the listing is not walked while its entries
    // disappear.
    std::vector<fs::path> candidates;
    std::error_code error;
    for (fs::directory_iterator listing(parent, error), end; !error && listing != end; listing.increment(error)) {
        const std::string name = listing->path().filename().string();
        bool scratch = false;
        for (const std::string_view prefix : prefixes) scratch = scratch || name.starts_with(prefix);
        std::error_code kindError;
        // is_directory follows links, so symbolic links have to be ruled out separately.
        if (scratch && !listing->is_symlink(kindError) && listing->is_directory(kindError)) {
            candidates.push_back(listing->path());
        }
    }
    std::vector<std::string> removed;
    for (const fs::path& candidate : candidates) {
        try {
            // Passing false keeps a folder without a lock file from gaining one; it gives no lock
            // and is skipped. The lock lasts until the end of this iteration, past the removal.
            const auto lock = FileLock::tryExclusive((candidate / LockedScratchFolder::lockFileName).string(), false);
            if (!lock) continue;
            removeScratchQuietly(candidate);
            removed.push_back(candidate.filename().string());
        } catch (const FileError&) {
            continue;  // a lock file that cannot be opened: not ours to judge
        }
    }
    return removed;
}

}  // namespace corvane
