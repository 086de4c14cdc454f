/*
 * Opens a file, takes a flock lock on the new descriptor and ties both to one movable object.
 * tryExclusive hands out an object only when both steps worked, and closing the descriptor ends
 * the lock.
 */
#include "platform/files/FileLock.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"

namespace corvane {

std::optional<FileLock> FileLock::tryExclusive(const std::string& path, bool create) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (!create && errno == ENOENT) return std::nullopt;
        throw FileError::fromErrno("open", path, errno);
    }
    // Owns fd from here on, so the early return and the throw below close it.
    FileLock lock(fd);
    int result = -1;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // The lock belongs to the open file, so a second open in this same process is refused too.
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw FileError::fromErrno("flock", path, errno);
    }
    return lock;
}

// Leaves -1 behind, so the moved-from object closes nothing and the lock survives the move.
FileLock::FileLock(FileLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace corvane
