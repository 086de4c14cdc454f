// The file operations of the sequence-state file store, each failing with the storage core's
// error naming the system call and the path: positional full reads and writes, the barrier
// flush, cuts, and the directory flush that makes a created or renamed entry durable.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace corvane::sequence_file_io {

// An owned descriptor, closed when it goes; -1 when empty or closed.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const noexcept { return fd_; }
    int release() noexcept;
    void close() noexcept;

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; posix("open", path, errno) on failure.
FileDescriptor openFile(const std::string& path, int flags, unsigned mode = 0);

// The file's length; posix("fstat", path, errno) on failure.
std::int64_t fileLength(int fd, const std::string& path);

// Fills `target` from `offset`, continuing after partial reads and retrying interrupted ones; a
// read of 0 bytes fails with shortTransfer("pread", path, offset of the missing part, bytes left, 0).
void readFully(int fd, const std::string& path, std::int64_t offset, std::span<std::uint8_t> target);
SequenceBytes readFully(int fd, const std::string& path, std::int64_t offset, std::int64_t length);

// Writes all of `bytes` at `offset`, with the same rules ("pwrite").
void writeFully(int fd, const std::string& path, std::int64_t offset, SequenceByteView bytes);

// Forces the file's data to stable storage ahead of anything written after it: fdatasync,
// falling back to fsync; posix("fsync", path, errno) when both fail.
void barrierFlush(int fd, const std::string& path);

// ftruncate; posix("ftruncate", path, errno) on failure.
void cutFile(int fd, const std::string& path, std::int64_t length);

// fsync of a directory, so that entries created or renamed in it survive power loss;
// posix("open" or "fsync", directory, errno) on failure.
void syncDirectory(const std::string& directory);

// rename(2); posix("rename", reportedPath, errno) on failure.
void renameFile(const std::string& from, const std::string& to, const std::string& reportedPath);

}  // namespace corvane::sequence_file_io
