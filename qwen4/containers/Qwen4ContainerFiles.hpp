// The container's file handling: a descriptor closed when its scope ends (with, for uncached
// reads, a view that keeps the bytes out of the page cache), and the whole-range positional read
// whose failures name the manifest path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files/UncachedFile.hpp"

namespace corvane {

class Qwen4OpenFile {
public:
    explicit Qwen4OpenFile(int descriptor) : descriptor_(descriptor) {}
    // With `uncached`, reads go through an UncachedFile view over the descriptor: direct I/O where
    // the request meets the file's alignment, else the range is dropped from the cache after the
    // read. The view's own direct descriptor closes with this object. Closes `descriptor` and
    // passes the view's FileError on when the view cannot be made.
    Qwen4OpenFile(int descriptor, bool uncached, const std::string& path);
    ~Qwen4OpenFile();
    Qwen4OpenFile(const Qwen4OpenFile&) = delete;
    Qwen4OpenFile& operator=(const Qwen4OpenFile&) = delete;
    int descriptor() const { return descriptor_; }
    // Hands the descriptor over; it is no longer closed here.
    int release();

    // qwen4ReadFully through the view when there is one, adding the request to `routes` by the
    // route that served it; a plain positional read otherwise.
    double read(void* buffer, std::uint64_t count, std::uint64_t offset, const std::string& manifestPath,
                UncachedRouteCounts& routes) const;

private:
    int descriptor_ = -1;
    std::optional<UncachedFile> uncached_;
};

// Reads `count` bytes at `offset` into `buffer`, retrying interrupted reads. End of file gives
// StorageCoreError shortTransfer ("pread", the path, the offset reached, the bytes missing, 0);
// a failed read StorageCoreError posix ("pread", the path, errno). Returns the seconds from the
// call to the end of the last read.
double qwen4ReadFully(int descriptor, void* buffer, std::uint64_t count, std::uint64_t offset,
                      const std::string& manifestPath);

// The byte size of a stored element type ("U32", "BF16", "F32", "F16", "I64"), 0 for any other.
std::int64_t qwen4ElementBytes(const std::string& dtype);

}  // namespace corvane
