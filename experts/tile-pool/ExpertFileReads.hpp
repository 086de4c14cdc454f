// The positional reads of routed-expert tiles: a whole range read with repeated pread calls that
// continue after a partial read and retry an interrupted one. The positional read is a seam, so that
// tests can fail or cut a read on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace corvane::v41experts {

using PositionalRead = std::function<ssize_t(int descriptor, void* destination, std::size_t length, off_t offset)>;

// Reads [offset, offset + length) of the descriptor into `destination` with `read` (pread(2) when
// empty). Throws StorageCoreError: posix "pread" for an error other than EINTR, shortTransfer "pread"
// with the offset reached and the bytes still missing when a read returns 0.
void readExactly(int descriptor, const std::string& reference, std::uint64_t offset, std::int64_t length,
                 std::byte* destination, const PositionalRead& read);

}  // namespace corvane::v41experts
