/*
 * Carries out the store's file operations with POSIX directory calls and the platform's whole-file
 * and atomic-write helpers. A failed call in the code here becomes a FileError built at once from
 * errno, so that no later call can overwrite the cause. The optional step callback sees the atomic
 * write's steps translated to the store's own enum, plus one step for each folder made.
 */
#include "conversations/store/FileAccess.hpp"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"

namespace corvane {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

FileWriteStep fileWriteStep(AtomicWriteStep step) {
    switch (step) {
        case AtomicWriteStep::temporaryCreated:
            return FileWriteStep::temporaryCreated;
        case AtomicWriteStep::written:
            return FileWriteStep::written;
        case AtomicWriteStep::flushed:
            return FileWriteStep::flushed;
        case AtomicWriteStep::renamed:
            return FileWriteStep::renamed;
        case AtomicWriteStep::folderFlushed:
            // Leaves the switch for the final return, which gives every path a value without a
            // default case.
            break;
    }
    return FileWriteStep::folderFlushed;
}

}  // namespace

SystemFileAccess::SystemFileAccess(std::function<void(FileWriteStep)> afterStep) : afterStep_(std::move(afterStep)) {}

std::vector<std::string> SystemFileAccess::list(const std::string& folder) {
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
    if (!directory) throw FileError::fromErrno("opendir", folder, errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) throw FileError::fromErrno("readdir", folder, errno);
            break;
        }
        // The view points into readdir's own buffer, which the next call may overwrite;
        // emplace_back copies the name out in time.
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

std::string SystemFileAccess::read(const std::string& path, const FileReadCap& cap) {
    return readWholeFile(path, cap, FinalLink::refuse);
}

void SystemFileAccess::writeAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    AtomicWriteObserver observer;
    if (afterStep_) observer = [this](AtomicWriteStep step) { afterStep_(fileWriteStep(step)); };
    writeFileAtomically(path, bytes, mode, observer);
}

void SystemFileAccess::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError::fromErrno("rename", from, errno);
}

void SystemFileAccess::remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw FileError::fromErrno("unlink", path, errno);
}

bool SystemFileAccess::makeDirectories(const std::string& path, mode_t mode) {
    struct stat facts {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &facts) == 0) {
        if (!S_ISDIR(facts.st_mode)) throw FileError::fromErrno("mkdir", path, ENOTDIR);
        return false;
    }
    if (errno != ENOENT) throw FileError::fromErrno("stat", path, errno);
    const std::string parent = parentFolder(path);
    // Parents come first. For "/a/b/c" with only "/a" present, the inner call makes "/a/b" and
    // flushes "/a", then this one makes "c" and flushes "/a/b". A path that is its own parent ends
    // the recursion.
    if (parent != path) makeDirectories(parent, mode);
    if (::mkdir(path.c_str(), mode) != 0) {
        // Made meanwhile by someone else: what matters is that it is a folder now.
        if (errno == EEXIST && ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) return false;
        throw FileError::fromErrno("mkdir", path, errno);
    }
    // The new entry is durable only once its parent folder is flushed.
    syncFolder(parent);
    if (afterStep_) afterStep_(FileWriteStep::directoryCreated);
    return true;
}

std::shared_ptr<FileAccess> systemFileAccess() {
    static const std::shared_ptr<FileAccess> shared = std::make_shared<SystemFileAccess>();
    return shared;
}

}  // namespace corvane
