#include "storage/sequence_state/SequenceStateFileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace corvane::sequence_file_io {
namespace {

// Temporary until the storage core's error lands.
[[noreturn]] void failPosix(const std::string& operation, const std::string& path, int error) {
    throw std::runtime_error(operation + " failed for '" + path + "': " + std::strerror(error) + " (errno " +
                             std::to_string(error) + ")");
}

[[noreturn]] void failShortTransfer(const std::string& operation, const std::string& path, std::uint64_t offset,
                                    std::uint64_t requested) {
    throw std::runtime_error(operation + " of '" + path + "' at offset " + std::to_string(offset) + " returned 0 of " +
                             std::to_string(requested) + " bytes");
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileDescriptor openFile(const std::string& path, int flags, unsigned mode) {
    int fd = -1;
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
    std::size_t done = 0;
    while (done < target.size()) {
        const ssize_t got = ::pread(fd, target.data() + done, target.size() - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            failPosix("pread", path, errno);
        }
        if (got == 0) {
            failShortTransfer("pread", path, static_cast<std::uint64_t>(offset) + done, target.size() - done);
        }
        done += static_cast<std::size_t>(got);
    }
}

SequenceBytes readFully(int fd, const std::string& path, std::int64_t offset, std::int64_t length) {
    SequenceBytes bytes(static_cast<std::size_t>(length));
    readFully(fd, path, offset, bytes);
    return bytes;
}

void writeFully(int fd, const std::string& path, std::int64_t offset, SequenceByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (put < 0) {
            if (errno == EINTR) continue;
            failPosix("pwrite", path, errno);
        }
        if (put == 0) {
            failShortTransfer("pwrite", path, static_cast<std::uint64_t>(offset) + done, bytes.size() - done);
        }
        done += static_cast<std::size_t>(put);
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
    FileDescriptor fd = openFile(directory, O_RDONLY | O_DIRECTORY);
    if (::fsync(fd.get()) != 0) failPosix("fsync", directory, errno);
}

void renameFile(const std::string& from, const std::string& to, const std::string& reportedPath) {
    if (::rename(from.c_str(), to.c_str()) != 0) failPosix("rename", reportedPath, errno);
}

} // namespace corvane::sequence_file_io
