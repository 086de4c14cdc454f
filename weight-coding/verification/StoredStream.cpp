/*
 * Moves through a file descriptor with positional reads and keeps its own offset, so the
 * descriptor's file position plays no part. Both readNext and advanceTo go through one path that
 * checks for cancellation, reads, hashes, notifies and only then moves the position. In contrast,
 * reread leaves the position, hash and callbacks alone.
 */
#include "weight-coding/verification/StoredStream.hpp"

#include <algorithm>

#include "platform/errors/CancellationError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

// The hasher, both callbacks and the window are held by reference or pointer, so they must outlive
// the stream. The descriptor is not closed here.
StoredStream::StoredStream(int fileDescriptor, std::string path, SHA256::Hasher& transport,
                           const std::function<void(std::uint64_t)>& progress, const std::function<bool()>& isCancelled,
                           std::uint8_t* window, std::uint64_t windowBytes)
    : fd_(fileDescriptor),
      path_(std::move(path)),
      transport_(transport),
      progress_(progress),
      isCancelled_(isCancelled),
      window_(window),
      windowBytes_(windowBytes) {}

// Sets only what errors report and whether cancellation is asked; the position does not move.
void StoredStream::beginRange(std::uint64_t start, std::uint64_t length, bool checkCancellation) {
    rangeStart_ = start;
    rangeLength_ = length;
    checkCancellation_ = checkCancellation;
}

void StoredStream::readNext(std::uint8_t* destination, std::uint64_t count) {
    if (count == 0) return;
    if (checkCancellation_ && isCancelled_ && isCancelled_()) throw CancellationError();
    const PositionalTransfer transfer = preadFull(fd_, destination, count, position_);
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path_, transfer.errorNumber);
    if (transfer.bytes < count) {
        // Counts from the start of the range, not of this read: range start 4096, position 4596
        // and 100 bytes arrived give 600.
        const std::uint64_t readOfRange = position_ - rangeStart_ + transfer.bytes;
        throw StorageCoreError::shortTransfer("pread", path_, rangeStart_, static_cast<std::int64_t>(rangeLength_),
                                              static_cast<std::int64_t>(readOfRange));
    }
    // Reached only after a full read, so a failed one adds nothing to the hash and leaves the
    // position where it was.
    transport_.update(destination, count);
    if (observer_) observer_(position_, destination, count);
    position_ += count;
    if (progress_) progress_(count);
}

// Does nothing when the offset is already passed. The window must hold at least one byte, or the
// loop would make no progress.
void StoredStream::advanceTo(std::uint64_t offset) {
    while (position_ < offset) readNext(window_, std::min(windowBytes_, offset - position_));
}

void StoredStream::reread(std::uint8_t* destination, std::uint64_t count, std::uint64_t offset) const {
    const PositionalTransfer transfer = preadFull(fd_, destination, count, offset);
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path_, transfer.errorNumber);
    if (transfer.bytes < count) {
        throw StorageCoreError::shortTransfer("pread", path_, offset, static_cast<std::int64_t>(count),
                                              static_cast<std::int64_t>(transfer.bytes));
    }
}

}  // namespace corvane
