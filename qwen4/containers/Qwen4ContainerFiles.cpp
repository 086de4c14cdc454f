// Scoped descriptors and positional reads of the container.
#include "qwen4/containers/Qwen4ContainerFiles.hpp"

#include <utility>

#include <unistd.h>

#include "platform/files/PositionalIO.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

Qwen4OpenFile::Qwen4OpenFile(int descriptor, bool uncached, const std::string& path) : descriptor_(descriptor) {
    if (!uncached) return;
    try {
        uncached_.emplace(UncachedFile::overDescriptor(descriptor_, path));
    } catch (...) {
        ::close(std::exchange(descriptor_, -1));
        throw;
    }
}

Qwen4OpenFile::~Qwen4OpenFile() {
    uncached_.reset();
    if (descriptor_ >= 0) ::close(descriptor_);
}

double Qwen4OpenFile::read(void* buffer, std::uint64_t count, std::uint64_t offset, const std::string& manifestPath,
                           UncachedRouteCounts& routes) const {
    if (!uncached_) return qwen4ReadFully(descriptor_, buffer, count, offset, manifestPath);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const UncachedTransfer result = uncached_->read(buffer, static_cast<std::size_t>(count), offset);
    const PositionalTransfer& transfer = result.transfer;
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", manifestPath, transfer.errorNumber);
    if (transfer.bytes < count) {
        throw StorageCoreError::shortTransfer("pread", manifestPath, offset + transfer.bytes,
                                              static_cast<std::int64_t>(count - transfer.bytes), 0);
    }
    if (result.route == UncachedRoute::direct) {
        ++routes.directRequests;
        routes.directBytes = checkedAdd(routes.directBytes, count).value_or(UINT64_MAX);
    } else {
        ++routes.cacheDroppedRequests;
        routes.cacheDroppedBytes = checkedAdd(routes.cacheDroppedBytes, count).value_or(UINT64_MAX);
    }
    return MonotonicClock::secondsSince(start);
}

int Qwen4OpenFile::release() { return std::exchange(descriptor_, -1); }

double qwen4ReadFully(int descriptor, void* buffer, std::uint64_t count, std::uint64_t offset,
                      const std::string& manifestPath) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const PositionalTransfer transfer = preadFull(descriptor, buffer, static_cast<std::size_t>(count), offset);
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", manifestPath, transfer.errorNumber);
    if (transfer.bytes < count) {
        throw StorageCoreError::shortTransfer("pread", manifestPath, offset + transfer.bytes,
                                              static_cast<std::int64_t>(count - transfer.bytes), 0);
    }
    return MonotonicClock::secondsSince(start);
}

std::int64_t qwen4ElementBytes(const std::string& dtype) {
    if (dtype == "U32" || dtype == "F32") return 4;
    if (dtype == "BF16" || dtype == "F16") return 2;
    if (dtype == "I64") return 8;
    return 0;
}

}  // namespace corvane
