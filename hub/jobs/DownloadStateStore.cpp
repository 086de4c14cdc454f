/*
 * Keeps job records as files in one folder or as a map in memory. Saving encodes the state to text
 * and replaces the job's file; the two listing calls walk the folder, take the names ending in
 * ".json" and decode each one. They differ in how they meet a bad record: loadAll throws at the
 * first, while loadReadable notes it and goes on. The file store keeps no state but its folder's
 * path, so each call reads the disk anew; the memory store guards its map with a mutex.
 */
#include "hub/jobs/DownloadStateStore.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"

namespace corvane {

namespace {

// Something is at the path (a symbolic link counts as what it points to).
bool exists(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0;
}

// An entry is at the path, a dangling symbolic link included.
bool entryExists(const std::string& path) {
    // lstat looks at the entry itself, as unlink does, so remove also finds a link that points
    // nowhere.
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0;
}

// The names in a folder in the order the system lists them, hidden ones included.
std::vector<std::string> folderEntries(const std::string& folder) {
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) throw FileError::fromErrno("opendir", folder, errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart. It is copied before closedir, which may change it.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            const int failure = errno;
            ::closedir(stream);
            if (failure != 0) throw FileError::fromErrno("readdir", folder, failure);
            return names;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
}

// "name.json" with a non-empty stem: a hidden ".json" has no extension.
bool hasJSONExtension(const std::string& name) { return std::filesystem::path(name).extension() == ".json"; }

// Moves `name` to "<name>.unreadable" beside it without replacing anything; the name it got, or
// absent when every candidate is taken or the rename fails.
std::optional<std::string> setAside(const std::string& folder, const std::string& name) {
    constexpr int attempts = 100;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        std::string target = name + std::string(FileDownloadStateStore::setAsideSuffix);
        // For "a.json" the names tried are "a.json.unreadable", then "a.json.unreadable-2" up to
        // "-100". None has the extension ".json", so later listings pass over them.
        if (attempt > 1) target += "-" + std::to_string(attempt);
        const std::string from = folder + "/" + name;
        const std::string to = folder + "/" + target;
        // RENAME_NOREPLACE tests and moves in one step, so a file that appears meanwhile is not
        // overwritten. Only a taken name leads to another try.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(folder);
            return target;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Ignores the handling asked for, since nothing is reported as unreadable.
JobRecordListing DownloadStateStore::loadReadable(UnreadableRecords) { return JobRecordListing{loadAll(), {}}; }

DownloadJobState decodeJobStateDocument(std::string_view text) {
    const StrictReader document = StrictReader::parse(text);
    return DownloadJobState::decode(document);
}

std::string FileDownloadStateStore::recordPath(const DownloadJobID& job) const {
    return directory_ + "/" + job.text() + ".json";
}

void FileDownloadStateStore::save(const DownloadJobState& state) {
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) throw FileError::fromErrno("mkdir", directory_, error.value());
    // Encoded before the file is touched, so a state that cannot be encoded leaves the old record
    // as it was.
    const std::string text = jobStateDocumentText(state);
    writeFileAtomically(recordPath(state.job), text);
}

std::optional<DownloadJobState> FileDownloadStateStore::load(const DownloadJobID& job) {
    const std::string path = recordPath(job);
    if (!exists(path)) return std::nullopt;
    return decodeJobStateDocument(readWholeFile(path, recordFileCap));
}

std::vector<DownloadJobState> FileDownloadStateStore::loadAll() {
    struct stat facts {};
    if (::stat(directory_.c_str(), &facts) != 0) {
        // A folder that does not exist yet holds no records; any other failure is reported, not
        // taken for an empty store.
        if (errno == ENOENT) return {};
        throw FileError::fromErrno("stat", directory_, errno);
    }
    if (!S_ISDIR(facts.st_mode)) throw FileError::named(FileError::Kind::readUnknown, directory_);
    std::vector<DownloadJobState> states;
    for (const auto& name : folderEntries(directory_)) {
        if (!hasJSONExtension(name)) continue;
        states.push_back(decodeJobStateDocument(readWholeFile(directory_ + "/" + name, recordFileCap)));
    }
    DownloadJobState::sortByCreation(states);
    return states;
}

JobRecordListing FileDownloadStateStore::loadReadable(UnreadableRecords handling) {
    struct stat facts {};
    if (::stat(directory_.c_str(), &facts) != 0) {
        if (errno == ENOENT) return {};
        throw FileError::fromErrno("stat", directory_, errno);
    }
    if (!S_ISDIR(facts.st_mode)) throw FileError::named(FileError::Kind::readUnknown, directory_);
    JobRecordListing listing;
    for (const auto& name : folderEntries(directory_)) {
        if (!hasJSONExtension(name)) continue;
        // The try covers one record; failures to stat or list the folder lie outside it and still
        // reach the caller.
        try {
            listing.records.push_back(decodeJobStateDocument(readWholeFile(directory_ + "/" + name, recordFileCap)));
        } catch (const std::exception& error) {
            // Built before the rename, so `fileName` keeps the name the record had. `keptAs` stays
            // empty when the file is left in place or cannot be moved.
            UnreadableJobRecord bad{name, "the job record \"" + name + "\" could not be read: " + error.what(), {}};
            if (handling == UnreadableRecords::setAside) bad.keptAs = setAside(directory_, name);
            listing.unreadable.push_back(std::move(bad));
        }
    }
    DownloadJobState::sortByCreation(listing.records);
    std::sort(listing.unreadable.begin(), listing.unreadable.end(),
              [](const auto& a, const auto& b) { return a.fileName < b.fileName; });
    return listing;
}

void FileDownloadStateStore::remove(const DownloadJobID& job) {
    const std::string path = recordPath(job);
    if (!entryExists(path)) return;
    if (::unlink(path.c_str()) != 0) {
        // Gone since the check above, which is the result wanted.
        if (errno == ENOENT) return;
        throw FileError::fromErrno("unlink", path, errno);
    }
    // Makes the deletion itself durable; without it the record could return after a crash.
    syncFolder(directory_);
}

void InMemoryDownloadStateStore::save(const DownloadJobState& state) {
    std::lock_guard guard(lock_);
    storage_.insert_or_assign(state.job, state);
}

std::optional<DownloadJobState> InMemoryDownloadStateStore::load(const DownloadJobID& job) {
    std::lock_guard guard(lock_);
    const auto found = storage_.find(job);
    if (found == storage_.end()) return std::nullopt;
    return found->second;
}

std::vector<DownloadJobState> InMemoryDownloadStateStore::loadAll() {
    std::vector<DownloadJobState> states;
    {
        std::lock_guard guard(lock_);
        states.reserve(storage_.size());
        for (const auto& [job, state] : storage_) states.push_back(state);
    }
    // Sorts the copies after the lock is released, so other threads wait only for the copying.
    DownloadJobState::sortByCreation(states);
    return states;
}

void InMemoryDownloadStateStore::remove(const DownloadJobID& job) {
    std::lock_guard guard(lock_);
    storage_.erase(job);
}

}  // namespace corvane
