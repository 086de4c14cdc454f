// Reads and writes that keep file data out of the page cache. Requests whose offset, length and
// buffer meet the file's direct-I/O alignment (statx STATX_DIOALIGN) go through a second descriptor
// opened with O_DIRECT; every other request uses the ordinary descriptor and then drops its range
// from the cache (written ranges are flushed first so that the drop takes effect). Each request
// reports which of the two routes served it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/files/PositionalIO.hpp"

namespace corvane {

enum class UncachedRoute {
    direct,        // O_DIRECT: the page cache was bypassed
    cacheDropped,  // ordinary I/O followed by posix_fadvise(POSIX_FADV_DONTNEED) on the range
};

// "O_DIRECT" or "POSIX_FADV_DONTNEED": the route's name in reports.
std::string_view uncachedRouteName(UncachedRoute route);

// Direct-I/O alignment of one open file; zeros when the filesystem offers no direct I/O.
struct DirectIOAlignment {
    std::uint32_t memory = 0;  // buffer address alignment
    std::uint32_t offset = 0;  // file offset and length alignment
    bool supported() const { return memory != 0 && offset != 0; }
    bool operator==(const DirectIOAlignment&) const = default;
};

struct UncachedTransfer {
    PositionalTransfer transfer;
    UncachedRoute route = UncachedRoute::cacheDropped;
};

// How many requests and bytes each route has served on one file.
struct UncachedRouteCounts {
    std::uint64_t directRequests = 0;
    std::uint64_t directBytes = 0;
    std::uint64_t cacheDroppedRequests = 0;
    std::uint64_t cacheDroppedBytes = 0;
    bool operator==(const UncachedRouteCounts&) const = default;
};

class UncachedFile {
public:
    // Opens an existing file for reading. Throws FileError.
    static UncachedFile openForReading(const std::string& path);
    // Creates or truncates a file for reading and writing with permission bits `mode`. Throws FileError.
    static UncachedFile createForWriting(const std::string& path, mode_t mode = 0644);
    // Works over a descriptor that the caller keeps owning; the direct twin is opened through
    // /proc/self/fd/<fd> with the descriptor's access mode. Read-ahead is turned off on the
    // descriptor (POSIX_FADV_RANDOM), as for the files opened here. Throws FileError when the
    // descriptor is invalid.
    static UncachedFile overDescriptor(int fd, std::string path = {});

    UncachedFile(UncachedFile&&) noexcept;
    UncachedFile& operator=(UncachedFile&&) noexcept;
    UncachedFile(const UncachedFile&) = delete;
    UncachedFile& operator=(const UncachedFile&) = delete;
    ~UncachedFile();

    // Whole-range transfers with PositionalIO's semantics (EINTR retried, short only at end of file
    // or when a write makes no progress). Safe to call from several threads at once.
    [[nodiscard]] UncachedTransfer read(void* data, std::size_t length, std::uint64_t offset) const;
    [[nodiscard]] UncachedTransfer write(const void* data, std::size_t length, std::uint64_t offset) const;

    // True when a request of this shape would take the direct route.
    bool servesDirect(const void* data, std::size_t length, std::uint64_t offset) const;
    DirectIOAlignment alignment() const;
    bool hasDirectTwin() const;
    // The O_DIRECT twin's descriptor (owned by this object), or -1 when there is none: for
    // callers that issue their own requests, such as an io_uring engine.
    int directDescriptor() const;
    int descriptor() const { return fd_; }
    const std::string& path() const { return path_; }
    UncachedRouteCounts counts() const;

    // Closes the descriptors this object owns; reports a failed close as FileError.
    void close();

private:
    struct Shared;
    UncachedFile(int fd, bool ownsDescriptor, std::string path);
    void openTwin();
    UncachedTransfer transfer(unsigned char* data, std::size_t length, std::uint64_t offset, bool writing) const;

    int fd_ = -1;
    bool ownsDescriptor_ = false;
    std::string path_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace corvane
