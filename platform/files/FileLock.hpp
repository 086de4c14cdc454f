// An exclusive advisory lock (flock) on a file, held for as long as the object lives. Processes
// mark a folder as in use by locking a file inside it; another process can test whether the owner
// is gone by trying to take the same lock without waiting.
#pragma once

#include <optional>
#include <string>

namespace corvane {

class FileLock {
public:
    // Opens `path` (creating it with mode 0600 when `create` is set) and takes an exclusive lock
    // without waiting. Absent when another open file holds the lock, or when the file does not
    // exist and `create` is not set. Other failures throw FileError ("open" or "flock").
    static std::optional<FileLock> tryExclusive(const std::string& path, bool create);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Closing the descriptor gives the lock up.
    ~FileLock();

    int descriptor() const noexcept { return descriptor_; }

private:
    explicit FileLock(int descriptor) noexcept : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace corvane
