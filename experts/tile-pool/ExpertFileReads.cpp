/*
 * Fills a byte range by looping over positional reads until the requested length has arrived.
 */
#include "experts/tile-pool/ExpertFileReads.hpp"

#include <cerrno>

#include <unistd.h>

#include "storage/core/StorageCoreError.hpp"

namespace corvane::v41experts {

void readExactly(int descriptor, const std::string& reference, std::uint64_t offset, std::int64_t length,
                 std::byte* destination, const PositionalRead& read) {
    std::int64_t done = 0;
    while (done < length) {
        // Position and remainder both follow from done: at offset 100 with length 10, a read of 4
        // bytes leads to a next one at 104 for 6.
        const std::uint64_t at = offset + static_cast<std::uint64_t>(done);
        const auto want = static_cast<std::size_t>(length - done);
        const ssize_t got = read ? read(descriptor, destination + done, want, static_cast<off_t>(at))
                                 : ::pread(descriptor, destination + done, want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw StorageCoreError::posix("pread", reference, errno);
        }
        // Zero means the file ended early; looping on would never finish.
        if (got == 0) throw StorageCoreError::shortTransfer("pread", reference, at, length - done, 0);
        done += got;
    }
}

}  // namespace corvane::v41experts
