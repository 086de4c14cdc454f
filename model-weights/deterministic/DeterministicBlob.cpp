/*
 * Opens a blob file, serves positional reads from it through a decoder, an uncached handle or
 * plain pread, and keeps a byte tally that saturates. Reads hold closeLock_ shared and close()
 * takes it exclusively, so the descriptor cannot go away in the middle of a read. The tally has
 * its own lock and is not touched by readBand; it changes only through noteBytesRead and the
 * reset.
 */
#include "model-weights/deterministic/DeterministicBlob.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

std::shared_ptr<DeterministicBlob> DeterministicBlob::open(std::string path,
                                                           std::map<std::string, DeterministicTensorEntry> byTensor,
                                                           DeterministicBlobReads reads) {
    DeterministicBlobAccess access;
    access.reads = reads;
    return open(std::move(path), std::move(byTensor), std::move(access));
}

std::shared_ptr<DeterministicBlob> DeterministicBlob::open(std::string path,
                                                           std::map<std::string, DeterministicTensorEntry> byTensor,
                                                           DeterministicBlobAccess access) {
    int descriptor = -1;
    if (access.opener) {
        descriptor = access.opener(path);
    } else {
        descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) throw StorageCoreError::posix("open", path, errno);
    }
    std::optional<UncachedFile> uncached;
    // A decoder does its own reading from the descriptor, so it takes precedence and no uncached
    // handle is made.
    if (access.reads == DeterministicBlobReads::uncached && !access.decodedRange) {
        try {
            uncached.emplace(UncachedFile::overDescriptor(descriptor, path));
        } catch (...) {
            ::close(descriptor);
            // No blob exists yet to close the descriptor, so it is closed here before the error
            // goes on.
            throw;
        }
    }
    return std::shared_ptr<DeterministicBlob>(new DeterministicBlob(std::move(path), std::move(byTensor), descriptor,
                                                                    std::move(uncached), std::move(access)));
}

DeterministicBlob::DeterministicBlob(std::string path, std::map<std::string, DeterministicTensorEntry> byTensor,
                                     int descriptor, std::optional<UncachedFile> uncached,
                                     DeterministicBlobAccess access)
    : path_(std::move(path)),
      byTensor_(std::move(byTensor)),
      descriptor_(descriptor),
      uncached_(std::move(uncached)),
      decodedRange_(std::move(access.decodedRange)),
      successfulReadObserver_(std::move(access.successfulReadObserver)) {}

DeterministicBlob::~DeterministicBlob() { close(); }

// The pointer leads into the blob's own map, so it must not outlive the blob; an unknown name
// gives null.
const DeterministicTensorEntry* DeterministicBlob::entry(const std::string& name) const {
    const auto found = byTensor_.find(name);
    return found == byTensor_.end() ? nullptr : &found->second;
}

// Fills the whole length or throws; the observer hears only of complete reads.
void DeterministicBlob::readBand(void* data, std::uint64_t length, std::uint64_t offset) const {
    std::shared_lock lock(closeLock_);
    if (isClosed_) throw StorageCoreError::posix("pread", path_, EBADF);
    // The length must fit both size_t and a signed 64-bit value, because it is cast to each below.
    // A length of 2^63 is refused with EOVERFLOW.
    if (length > std::numeric_limits<std::size_t>::max() ||
        length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw StorageCoreError::posix("pread", path_, EOVERFLOW);
    }
    if (decodedRange_) {
        decodedRange_->readDecodedRange(descriptor_, offset, static_cast<std::int64_t>(length),
                                        static_cast<std::byte*>(data));
        // Released before the observer runs: an observer that calls close() would otherwise wait
        // for its own shared lock.
        lock.unlock();
        if (successfulReadObserver_) successfulReadObserver_(length);
        return;
    }
    const auto bytes = static_cast<std::size_t>(length);
    const PositionalTransfer transfer =
        uncached_ ? uncached_->read(data, bytes, offset).transfer : preadFull(descriptor_, data, bytes, offset);
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path_, transfer.errorNumber);
    // Reaching the end of the file is not an errno, so it is caught by count: asking for 4096
    // bytes with 1000 left reports a short transfer of 1000.
    if (transfer.bytes != bytes) {
        throw StorageCoreError::shortTransfer("pread", path_, offset, static_cast<std::int64_t>(length),
                                              static_cast<std::int64_t>(transfer.bytes));
    }
    lock.unlock();
    if (successfulReadObserver_) successfulReadObserver_(length);
}

std::optional<UncachedRouteCounts> DeterministicBlob::uncachedRouteCounts() const {
    std::shared_lock lock(closeLock_);
    // Also empty after close(), which resets the handle and its counts.
    if (!uncached_) return std::nullopt;
    return uncached_->counts();
}

void DeterministicBlob::resetByteAccounting() {
    std::lock_guard lock(accountingLock_);
    bytesRead_ = 0;
    byteAccountingOverflowed_ = false;
}

void DeterministicBlob::noteBytesRead(std::uint64_t bytes) {
    std::lock_guard lock(accountingLock_);
    // Subtracting from the maximum avoids the wrap an addition could cause. At 10 below the
    // maximum, adding 10 lands on it without the flag, while adding 11 pins the total there and
    // sets it. Once set, the flag holds until the reset.
    if (byteAccountingOverflowed_ || bytes > std::numeric_limits<std::uint64_t>::max() - bytesRead_) {
        bytesRead_ = std::numeric_limits<std::uint64_t>::max();
        byteAccountingOverflowed_ = true;
    } else {
        bytesRead_ += bytes;
    }
}

std::uint64_t DeterministicBlob::bytesRead() const {
    std::lock_guard lock(accountingLock_);
    return bytesRead_;
}

bool DeterministicBlob::byteAccountingOverflowed() const {
    std::lock_guard lock(accountingLock_);
    return byteAccountingOverflowed_;
}

void DeterministicBlob::close() noexcept {
    // Waits for reads in progress; later ones see isClosed_ and fail with EBADF. A second call,
    // such as the destructor's after an explicit close, returns at once.
    std::unique_lock lock(closeLock_);
    if (isClosed_) return;
    isClosed_ = true;
    try {
        if (uncached_) uncached_->close();
    } catch (...) {
        // Closing a read-only descriptor loses nothing; there is nobody to tell.
    }
    uncached_.reset();
    ::close(descriptor_);
    descriptor_ = -1;
}

bool DeterministicBlob::isClosed() const {
    std::shared_lock lock(closeLock_);
    return isClosed_;
}

}  // namespace corvane
