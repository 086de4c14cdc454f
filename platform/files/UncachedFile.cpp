/*
 * Reads and writes file ranges without leaving them in the page cache. Beside the ordinary
 * descriptor a file may have a twin opened with O_DIRECT, which openTwin sets up before the object
 * is handed out. transfer serves both directions: it sends aligned requests through the twin and
 * the rest through the ordinary descriptor, then drops the touched pages. The twin, its alignment
 * and the counters live in Shared, which is null once the object has been moved from.
 */
#include "platform/files/UncachedFile.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"

namespace corvane {

namespace {

// The most Linux transfers in one call; transfer rounds it down further to suit the alignment.
constexpr std::size_t largestCall = 0x7ffff000;

std::uint64_t pageSize() {
    // Asked once and kept; 4096 stands in when sysconf gives no answer.
    static const std::uint64_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{4096};
    }();
    return size;
}

DirectIOAlignment queryAlignment(int fd) {
#ifdef STATX_DIOALIGN
    struct statx facts {};
    // The mask bit tells whether the kernel filled in the alignment fields. Without it, or when
    // statx fails, the default value is returned and the caller decides through supported().
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &facts) == 0 && (facts.stx_mask & STATX_DIOALIGN) != 0) {
        return DirectIOAlignment{facts.stx_dio_mem_align, facts.stx_dio_offset_align};
    }
#else
    (void)fd;
#endif
    return {};
}

// Relaxed order is enough, since the counters are plain tallies and no other data is published
// through them.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace

std::string_view uncachedRouteName(UncachedRoute route) {
    return route == UncachedRoute::direct ? "O_DIRECT" : "POSIX_FADV_DONTNEED";
}

// Kept behind a pointer because atomics cannot be moved, while UncachedFile can. directUsable may
// be switched off by one transfer while others run; directFd stays open until close(), so a
// transfer that has already picked it keeps a valid descriptor. directFd itself is a plain int, so
// close() must not run beside a transfer.
struct UncachedFile::Shared {
    int directFd = -1;
    DirectIOAlignment alignment;
    std::atomic<bool> directUsable{false};
    std::atomic<std::uint64_t> directRequests{0}, directBytes{0}, droppedRequests{0}, droppedBytes{0};
};

UncachedFile::UncachedFile(int fd, bool ownsDescriptor, std::string path)
    : fd_(fd), ownsDescriptor_(ownsDescriptor), path_(std::move(path)), shared_(std::make_unique<Shared>()) {}

UncachedFile::UncachedFile(UncachedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ownsDescriptor_(std::exchange(other.ownsDescriptor_, false)),
      path_(std::move(other.path_)),
      shared_(std::move(other.shared_)) {}

UncachedFile& UncachedFile::operator=(UncachedFile&& other) noexcept {
    if (this != &other) {
        // This operator is noexcept, so a failed close of the old file is dropped here; calling
        // close() beforehand reports it.
        try {
            close();
        } catch (const FileError&) {}
        fd_ = std::exchange(other.fd_, -1);
        ownsDescriptor_ = std::exchange(other.ownsDescriptor_, false);
        path_ = std::move(other.path_);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

UncachedFile::~UncachedFile() {
    try {
        close();
    } catch (const FileError&) {}
}

UncachedFile UncachedFile::openForReading(const std::string& path) {
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError::fromErrno("open", path, errno);
    // The object owns fd before openTwin runs, so an exception there still closes it.
    UncachedFile file(fd, true, path);
    file.openTwin();
    return file;
}

UncachedFile UncachedFile::createForWriting(const std::string& path, mode_t mode) {
    // The twin copies this access mode, so both routes can read back what was written.
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw FileError::fromErrno("open", path, errno);
    UncachedFile file(fd, true, path);
    file.openTwin();
    return file;
}

UncachedFile UncachedFile::overDescriptor(int fd, std::string path) {
    // Gives error messages a name to show when the caller has none.
    if (path.empty()) path = "/proc/self/fd/" + std::to_string(fd);
    // Finds a bad descriptor now rather than at the first transfer. The descriptor is borrowed:
    // close() leaves it open.
    if (::fcntl(fd, F_GETFL) < 0) throw FileError::fromErrno("fcntl", path, errno);
    UncachedFile file(fd, false, std::move(path));
    file.openTwin();
    return file;
}

// Tries to set up the direct route. No failure here is reported: without a twin, hasDirectTwin()
// stays false and every transfer takes the cached route.
void UncachedFile::openTwin() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return;
    // No read-ahead on the cached route: it would fill the cache beyond the ranges that are dropped.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
    shared_->alignment = queryAlignment(fd_);
    if (!shared_->alignment.supported()) return;
    // Reopening through /proc names the very file behind the descriptor, even if its path has
    // since been renamed or removed.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // A fresh open has its own status flags, so O_DIRECT does not affect the ordinary descriptor
    // as it would through dup. Only the access mode is carried over.
    const int twin = openRetrying(self.c_str(), (flags & O_ACCMODE) | O_DIRECT | O_CLOEXEC);
    if (twin < 0) return;
    shared_->directFd = twin;
    shared_->directUsable.store(true, std::memory_order_relaxed);
}

// Closes the twin first, then the ordinary descriptor if it is owned. A repeated call, or one on a
// moved-from object, does nothing.
void UncachedFile::close() {
    if (!shared_) return;
    if (shared_->directFd >= 0) {
        ::close(shared_->directFd);
        shared_->directFd = -1;
        shared_->directUsable.store(false);
    }
    if (ownsDescriptor_ && fd_ >= 0) {
        // Cleared before closing, so that when the close fails and throws, the destructor does not
        // close the same number again.
        const int fd = std::exchange(fd_, -1);
        ownsDescriptor_ = false;
        // Linux releases the descriptor even when close is interrupted, so EINTR counts as closed;
        // a retry could hit a number already reused.
        if (::close(fd) != 0 && errno != EINTR) throw FileError::fromErrno("close", path_, errno);
    }
    // Forgets a borrowed descriptor too, so a later transfer of one byte or more ends in an error
    // instead of reaching the file.
    fd_ = -1;
}

DirectIOAlignment UncachedFile::alignment() const { return shared_ ? shared_->alignment : DirectIOAlignment{}; }

bool UncachedFile::hasDirectTwin() const { return shared_ && shared_->directUsable.load(std::memory_order_relaxed); }

// Also -1 once the direct route has been switched off, although the twin is still open then.
int UncachedFile::directDescriptor() const { return hasDirectTwin() ? shared_->directFd : -1; }

// Tells whether a request can go through the twin: address, offset and length must all be aligned.
// With an offset alignment of 4096, a length of 8192 passes and 6000 does not. An empty request is
// refused, so it counts as a cached one.
bool UncachedFile::servesDirect(const void* data, std::size_t length, std::uint64_t offset) const {
    if (!hasDirectTwin() || length == 0) return false;
    const DirectIOAlignment a = shared_->alignment;
    return reinterpret_cast<std::uintptr_t>(data) % a.memory == 0 && offset % a.offset == 0 && length % a.offset == 0;
}

// Each counter is loaded on its own, so values taken while transfers run need not belong to the
// same moment.
UncachedRouteCounts UncachedFile::counts() const {
    if (!shared_) return {};
    return UncachedRouteCounts{shared_->directRequests.load(), shared_->directBytes.load(),
                               shared_->droppedRequests.load(), shared_->droppedBytes.load()};
}

// Runs in two phases: direct calls while the remainder is aligned, then the cached route for what
// is left. Reading 12288 bytes from a 10000-byte file at 4096 alignment gets 10000 directly; the
// cached read at 10000 finds end of file, and the result is 10000 bytes on the direct route.
UncachedTransfer UncachedFile::transfer(unsigned char* data, std::size_t length, std::uint64_t offset,
                                        bool writing) const {
    if (!shared_) return UncachedTransfer{PositionalTransfer{0, EBADF}, UncachedRoute::cacheDropped};
    PositionalTransfer direct;
    bool directRoute = false;
    bool stopped = false;
    if (servesDirect(data, length, offset)) {
        directRoute = true;
        // Rounds the cap down to a multiple of the alignment, so a capped call leaves the next
        // offset aligned. For 65536 the step is 32767 * 65536 = 2147418112.
        const std::size_t step = largestCall / shared_->alignment.offset * shared_->alignment.offset;
        const int fd = shared_->directFd;
        // Continue directly while the rest stays aligned; a short direct transfer leaves an unaligned
        // rest, which the cached route finishes.
        while (direct.bytes < length &&
               servesDirect(data + direct.bytes, length - direct.bytes, offset + direct.bytes)) {
            const std::size_t ask = std::min(length - direct.bytes, step);
            const auto at = static_cast<off_t>(offset + direct.bytes);
            const ssize_t n =
                writing ? ::pwrite(fd, data + direct.bytes, ask, at) : ::pread(fd, data + direct.bytes, ask, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Only a refusal before any byte has moved switches the route off; a later EINVAL
                // is returned as this transfer's error.
                if (errno == EINVAL && direct.bytes == 0) {
                    // The filesystem refused direct I/O after all: use the cached route from now on.
                    shared_->directUsable.store(false, std::memory_order_relaxed);
                    directRoute = false;
                    break;
                }
                direct.errorNumber = errno;
                stopped = true;
                break;
            }
            if (n == 0) {
                stopped = true;  // end of file, or a write that made no progress
                break;
            }
            direct.bytes += static_cast<std::size_t>(n);
        }
    }

    PositionalTransfer rest;
    // After an error or a call that moved nothing, the cached route must not try again; it runs
    // only for an unfinished remainder.
    if (!stopped && direct.bytes < length) {
        unsigned char* start = data + direct.bytes;
        const std::uint64_t at = offset + direct.bytes;
        rest = writing ? pwriteFull(fd_, start, length - direct.bytes, at)
                       : preadFull(fd_, start, length - direct.bytes, at);
        if (rest.bytes > 0) {
            // The kernel drops whole pages only, so the range is widened to the pages it touches.
            const std::uint64_t page = pageSize();
            // With 4096-byte pages, 3000 bytes at 10000 end at 13000, so begin is 8192, the
            // rounded end 16384 and count 8192.
            const auto begin = static_cast<off_t>(at / page * page);
            const auto count = static_cast<off_t>((at + rest.bytes + page - 1) / page * page) - begin;
            // Dirty pages cannot be dropped; write them out first so that the advice takes effect.
            if (writing) {
                ::sync_file_range(fd_, begin, count,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            }
            ::posix_fadvise(fd_, begin, count, POSIX_FADV_DONTNEED);
        }
    }

    UncachedTransfer result;
    result.transfer.bytes = direct.bytes + rest.bytes;
    // At most one of the two is set, because a direct error keeps the cached phase from running.
    result.transfer.errorNumber = direct.errorNumber != 0 ? direct.errorNumber : rest.errorNumber;
    // A single cached byte makes the whole request cacheDropped, while bytes are counted by the
    // route they took: 8192 direct and 100 cached bytes add one dropped request, 8192 to
    // directBytes and 100 to droppedBytes.
    result.route = directRoute && rest.bytes == 0 ? UncachedRoute::direct : UncachedRoute::cacheDropped;
    add(result.route == UncachedRoute::direct ? shared_->directRequests : shared_->droppedRequests, 1);
    add(shared_->directBytes, direct.bytes);
    add(shared_->droppedBytes, rest.bytes);
    return result;
}

UncachedTransfer UncachedFile::read(void* data, std::size_t length, std::uint64_t offset) const {
    return transfer(static_cast<unsigned char*>(data), length, offset, false);
}

UncachedTransfer UncachedFile::write(const void* data, std::size_t length, std::uint64_t offset) const {
    // The bytes are only read from when writing.
    return transfer(const_cast<unsigned char*>(static_cast<const unsigned char*>(data)), length, offset, true);
}

}  // namespace corvane
