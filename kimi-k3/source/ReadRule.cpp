/*
 * Moves one byte range into memory by one of three routes: the coded reader if the file has one,
 * else the uncached file if set, else a plain positional read. The two plain routes share one
 * check of error and byte count here, while the coded reader raises its own errors.
 */
#include "kimi-k3/source/ReadRule.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

void readByRule(const ReadRuleFile& file, void* destination, std::uint64_t length, std::uint64_t offset) {
    const std::string& path = *file.path;
    // The coded reader and the short-transfer error both take the length as a signed 64-bit
    // number, so a larger one is refused before the casts below.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw StorageCoreError::posix("pread", path, EOVERFLOW);
    }
    if (file.codedReader != nullptr) {
        file.codedReader->readDecodedRange(file.descriptor, offset, static_cast<std::int64_t>(length),
                                           static_cast<std::byte*>(destination));
    } else {
        const auto bytes = static_cast<std::size_t>(length);
        const PositionalTransfer transfer = file.uncached != nullptr
                                                ? file.uncached->read(destination, bytes, offset).transfer
                                                : preadFull(file.descriptor, destination, bytes, offset);
        if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path, transfer.errorNumber);
        if (transfer.bytes != bytes) {
            throw StorageCoreError::shortTransfer("pread", path, offset, static_cast<std::int64_t>(length),
                                                  static_cast<std::int64_t>(transfer.bytes));
        }
    }
    // Reached after a whole read; the second test skips an observer that is set but holds no
    // function.
    if (file.observer != nullptr && *file.observer) (*file.observer)(length);
}

std::uint64_t fileSizeOf(int descriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw StorageCoreError::posix("fstat", path, errno);
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace corvane
