/*
 * Turns single pread and pwrite calls, which may be interrupted or stop short, into transfers of a
 * whole range. Both directions share the loop in transferAll and differ only in the call they pass
 * in. The descriptor's own file position is neither used nor moved.
 */
#include "platform/files/PositionalIO.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {

namespace {

// Linux transfers at most this much per call; asking for less keeps every count in ssize_t range.
constexpr std::size_t largestCall = 0x7ffff000;
constexpr std::uint64_t largestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Subtracts rather than adds, because offset + length could wrap around. At offset largestOffset -
// 10, a length of 10 fits and 11 does not.
bool rangeFits(std::size_t length, std::uint64_t offset) {
    return offset <= largestOffset && length <= largestOffset - offset;
}

template <typename Call>
PositionalTransfer transferAll(std::size_t length, std::uint64_t offset, Call&& call) {
    PositionalTransfer result;
    if (!rangeFits(length, offset)) {
        result.errorNumber = EOVERFLOW;
        return result;
    }
    while (result.bytes < length) {
        // A 5 GiB request takes at least three calls: two of 2147479552 bytes and one of
        // 1073750016.
        const std::size_t ask = std::min(length - result.bytes, largestCall);
        const ssize_t done = call(result.bytes, ask, static_cast<off_t>(offset + result.bytes));
        if (done < 0) {
            // Nothing was added to result.bytes, so the same piece is asked for again.
            if (errno == EINTR) continue;
            result.errorNumber = errno;
            return result;
        }
        // Leaves errorNumber at 0, so a caller recognises this stop by bytes being less than
        // length.
        if (done == 0) return result;
        result.bytes += static_cast<std::size_t>(done);
    }
    return result;
}

}  // namespace

// The mode matters only when the flags can create a file; otherwise open ignores it.
int openRetrying(const char* path, int flags, mode_t mode) noexcept {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

PositionalTransfer preadFull(int fd, void* data, std::size_t length, std::uint64_t offset) noexcept {
    auto* bytes = static_cast<unsigned char*>(data);
    return transferAll(length, offset,
                       [&](std::size_t done, std::size_t ask, off_t at) { return ::pread(fd, bytes + done, ask, at); });
}

PositionalTransfer pwriteFull(int fd, const void* data, std::size_t length, std::uint64_t offset) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return transferAll(length, offset, [&](std::size_t done, std::size_t ask, off_t at) {
        return ::pwrite(fd, bytes + done, ask, at);
    });
}

}  // namespace corvane
