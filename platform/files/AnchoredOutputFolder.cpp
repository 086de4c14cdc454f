/*
 * Creates folders and files relative to an open folder descriptor, so a later rename or swap of
 * the folder's path does not redirect the output. openEmptyRoot makes the first object, and
 * makeFolder derives children that own descriptors of their own. writeFile fills a temporary file
 * beside the target and renames it into place at the end. The stored path serves the error
 * messages and the child paths, not the system calls made on an open folder.
 */
#include "platform/files/AnchoredOutputFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <utility>

#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"

namespace corvane {

namespace {

std::string entryPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool isEmptyFolder(int descriptor, const std::string& path) {
    // closedir also closes the descriptor given to fdopendir, so a duplicate is used and the
    // folder's own stays open.
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw FileError::fromErrno("dup", path, errno);
    DIR* entries = fdopendir(copy);
    if (entries == nullptr) {
        const int error = errno;
        close(copy);
        throw FileError::fromErrno("fdopendir", path, error);
    }
    bool empty = true;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    while (const dirent* entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    const int error = errno;
    closedir(entries);
    if (empty && error != 0) throw FileError::fromErrno("readdir", path, error);
    return empty;
}

}  // namespace

AnchoredOutputFolder AnchoredOutputFolder::openEmptyRoot(const std::string& path, const std::string& nonEmptyDetail) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throw FileError::fromErrno("mkdir", path, error.value());
    // O_NOFOLLOW refuses a link in the last part of the path only; links among the parent folders
    // are still followed.
    const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        const int number = errno;
        if (number == ELOOP) throw FileError::named(FileError::Kind::symbolicLink, path);
        throw FileError::fromErrno("open", path, number);
    }
    // Ownership is taken before the emptiness check, so the descriptor is closed when that check
    // throws.
    AnchoredOutputFolder folder(descriptor, path);
    if (!isEmptyFolder(descriptor, path)) {
        throw FileError::named(FileError::Kind::writeUnknown, path, nonEmptyDetail);
    }
    return folder;
}

// The source is left with -1, which its destructor skips; otherwise both objects would close the
// same descriptor.
AnchoredOutputFolder::AnchoredOutputFolder(AnchoredOutputFolder&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

AnchoredOutputFolder& AnchoredOutputFolder::operator=(AnchoredOutputFolder&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

AnchoredOutputFolder::~AnchoredOutputFolder() {
    if (descriptor_ >= 0) close(descriptor_);
}

AnchoredOutputFolder AnchoredOutputFolder::makeFolder(const std::string& name) const {
    const std::string path = entryPath(path_, name);
    // An existing entry of this name is an error, so the returned folder is one this call created.
    if (mkdirat(descriptor_, name.c_str(), 0755) != 0) throw FileError::fromErrno("mkdir", path, errno);
    const int descriptor = openat(descriptor_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) throw FileError::fromErrno("open", path, errno);
    return AnchoredOutputFolder(descriptor, path);
}

void AnchoredOutputFolder::writeFile(const std::string& name, std::span<const std::uint8_t> bytes) const {
    const std::string path = entryPath(path_, name);
    // A fresh draw per write: the names only need to differ from other writers' at this moment.
    std::random_device random;
    std::string temporary;
    int descriptor = -1;
    // O_EXCL makes a name already taken fail with EEXIST, which leads to another draw, up to 16 in
    // all. Any other error ends the loop at once.
    for (int attempt = 0; attempt < 16 && descriptor < 0; ++attempt) {
        temporary = "." + name + ".tmp-" + std::to_string(random() % 1'000'000'000);
        descriptor = openat(descriptor_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (descriptor < 0 && errno != EEXIST) break;
    }
    if (descriptor < 0) throw FileError::fromErrno("open", entryPath(path_, temporary), errno);
    // The error number is passed in before the cleanup, because close and unlinkat may overwrite
    // errno. The lambda returns the error, and the caller throws it.
    const auto fail = [&](const char* operation, int number) {
        close(descriptor);
        unlinkat(descriptor_, temporary.c_str(), 0);
        return FileError::fromErrno(operation, path, number);
    };
    const PositionalTransfer wrote = pwriteFull(descriptor, bytes.data(), bytes.size(), 0);
    // A short write without an error number is reported as EIO.
    if (wrote.bytes != bytes.size()) throw fail("write", wrote.errorNumber != 0 ? wrote.errorNumber : EIO);
    // The contents are flushed before the rename, so the final name is not given to data still
    // waiting to be written.
    if (fsync(descriptor) != 0) throw fail("fsync", errno);
    // After a failed close the descriptor must not be closed again, so this path removes the
    // temporary file without using fail.
    if (close(descriptor) != 0) {
        const int number = errno;
        unlinkat(descriptor_, temporary.c_str(), 0);
        throw FileError::fromErrno("close", path, number);
    }
    // The rename replaces an existing file in one step: readers see the old contents or the
    // complete new ones.
    if (renameat(descriptor_, temporary.c_str(), descriptor_, name.c_str()) != 0) {
        const int number = errno;
        unlinkat(descriptor_, temporary.c_str(), 0);
        throw FileError::fromErrno("rename", path, number);
    }
}

std::uint64_t AnchoredOutputFolder::freeBytes() const {
    struct statvfs info {};
    if (fstatvfs(descriptor_, &info) != 0) throw FileError::fromErrno("fstatvfs", path_, errno);
    const auto blocks = static_cast<std::uint64_t>(info.f_bavail);
    const auto size = static_cast<std::uint64_t>(info.f_frsize);
    // Dividing first detects an overflow before the product is formed; such a size is reported as
    // the largest value.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * size;
}

}  // namespace corvane
