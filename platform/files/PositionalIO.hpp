// Whole-range positional reads and writes on a descriptor: interrupted calls are retried and
// partial transfers continued, so a caller sees either the full range, end of file, or an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace corvane {

// What a whole-range transfer achieved. `errorNumber` is 0 unless a call failed; `bytes` counts
// what was transferred before the stop.
struct PositionalTransfer {
    std::size_t bytes = 0;
    int errorNumber = 0;
    bool operator==(const PositionalTransfer&) const = default;
};

// open(2), retried while it is interrupted (EINTR). Returns the descriptor, or -1 with errno set.
int openRetrying(const char* path, int flags, mode_t mode = 0) noexcept;

// Reads `length` bytes at `offset`, stopping early only at end of file (a read returning 0) or
// on an error other than EINTR. An offset range beyond the largest file offset fails with EOVERFLOW.
[[nodiscard]] PositionalTransfer preadFull(int fd, void* data, std::size_t length, std::uint64_t offset) noexcept;

// Writes `length` bytes at `offset`, stopping early only when a write makes no progress (returns 0)
// or fails with an error other than EINTR.
[[nodiscard]] PositionalTransfer pwriteFull(int fd, const void* data, std::size_t length,
                                            std::uint64_t offset) noexcept;

}  // namespace corvane
