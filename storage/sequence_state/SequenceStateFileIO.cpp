/*
 * Wraps the system calls of the store so that a failed call becomes a StorageCoreError with the
 * operation and path. openFile returns an owning FileDescriptor, while the other functions borrow
 * a plain descriptor and leave it open. Transfers take explicit offsets and do not rely on a
 * current file position. Writing does not make data durable: barrierFlush does that for contents
 * and syncDirectory for names.
 */
#include "storage/sequence_state/SequenceStateFileIO.hpp"

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

namespace corvane::sequence_file_io {
namespace {

[[noreturn]] void failPosix(const std::string& operation, const std::string& path, int error) {
    throw StorageCoreError::posix(operation, path, error);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

// Hands ownership to the caller, who must close the descriptor; the emptied object then closes
// nothing.
int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the one in the destructor, do nothing. Otherwise it could
    // close an unrelated file that has since been given the same number.
    fd_ = -1;
}

FileDescriptor openFile(const std::string& path, int flags, unsigned mode) {
    int fd = -1;
    // A signal can interrupt open before it finishes, which is no failure of the file, so the call
    // is repeated. O_CLOEXEC keeps the descriptor out of programs started through exec.
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) failPosix("open", path, errno);
    return FileDescriptor(fd);
}

std::int64_t fileLength(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) failPosix("fstat", path, errno);
    return status.st_size < 0 ? 0 : static_cast<std::int64_t>(status.st_size);
}

void readFully(int fd, const std::string& path, std::int64_t offset, std::span<std::uint8_t> target) {
    const auto start = static_cast<std::uint64_t>(offset);
    const PositionalTransfer transfer = preadFull(fd, target.data(), target.size(), start);
    if (transfer.errorNumber != 0) failPosix("pread", path, transfer.errorNumber);
    // The error names the first byte not transferred: 40 of 64 bytes read from offset 100 give
    // offset 140 with 24 bytes left.
    if (transfer.bytes < target.size()) {
        throw StorageCoreError::shortTransfer("pread", path, start + transfer.bytes,
                                              static_cast<std::int64_t>(target.size() - transfer.bytes), 0);
    }
}

SequenceBytes readFully(int fd, const std::string& path, std::int64_t offset, std::int64_t length) {
    // `length` must not be negative, as the cast would turn it into a huge size.
    SequenceBytes bytes(static_cast<std::size_t>(length));
    readFully(fd, path, offset, bytes);
    return bytes;
}

void writeFully(int fd, const std::string& path, std::int64_t offset, SequenceByteView bytes) {
    const auto start = static_cast<std::uint64_t>(offset);
    const PositionalTransfer transfer = pwriteFull(fd, bytes.data(), bytes.size(), start);
    if (transfer.errorNumber != 0) failPosix("pwrite", path, transfer.errorNumber);
    if (transfer.bytes < bytes.size()) {
        throw StorageCoreError::shortTransfer("pwrite", path, start + transfer.bytes,
                                              static_cast<std::int64_t>(bytes.size() - transfer.bytes), 0);
    }
}

void barrierFlush(int fd, const std::string& path) {
    if (::fdatasync(fd) == 0) return;
    if (::fsync(fd) == 0) return;
    failPosix("fsync", path, errno);
}

void cutFile(int fd, const std::string& path, std::int64_t length) {
    int result = 0;
    do {
        result = ::ftruncate(fd, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0) failPosix("ftruncate", path, errno);
}

void syncDirectory(const std::string& directory) {
    try {
        syncFolder(directory);
    } catch (const FileError& error) {
        // A failed system call is rethrown as the storage core's error, so callers see one type
        // for it. Any other reason has no errno to pass on, and the original FileError continues
        // unchanged.
        const auto* call = std::get_if<FileError::SystemCall>(&error.reason());
        if (call == nullptr) throw;
        failPosix(call->operation, error.path(), call->errorNumber);
    }
}

void renameFile(const std::string& from, const std::string& to, const std::string& reportedPath) {
    // rename replaces an existing target in one step, so a reader of `to` finds either the old
    // file or the new one. The error carries `reportedPath`, which lets the caller hide a
    // temporary name.
    if (::rename(from.c_str(), to.c_str()) != 0) failPosix("rename", reportedPath, errno);
}

}  // namespace corvane::sequence_file_io
