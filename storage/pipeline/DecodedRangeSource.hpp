// DecodedRangeSource: what the read pipeline reads through when a file holds coded bytes.
// Regions are then expressed in decoded offsets and the source turns a decoded range into bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

class DecodedRangeSource {
public:
    virtual ~DecodedRangeSource() = default;

    // Logical length of the decoded content; it becomes the reader's source length.
    virtual std::uint64_t decodedBytes() const = 0;

    // Length the file on disk must have; the reader checks it against the file's size.
    virtual std::uint64_t storedBytes() const = 0;

    // Writes exactly `length` decoded bytes starting at decoded `offset` to `destination`, reading
    // the file only through `fileDescriptor` with positional reads (never closing or repositioning
    // it), and returns the number of on-disk bytes read to produce them.
    //
    // Called on the reader's threads, up to its queue depth at a time into different
    // destinations, so implementations must be safe for concurrent use. The reader has validated
    // the range: 1 <= length <= the pool's slot size, the end lies within decodedBytes(), and both
    // ends fit a signed 64-bit file offset. The descriptor is an ordinary (buffered) one, so reads
    // of any offset, length and alignment work on it.
    //
    // Throws StorageCoreError case shortTransfer when the file ends before the bytes it needs,
    // and any other error for other faults.
    virtual std::uint64_t readDecodedRange(std::int32_t fileDescriptor, std::uint64_t offset, std::int64_t length,
                                           std::byte* destination) = 0;
};

}  // namespace corvane
