/*
 * Plans which chunks of a coded file fit a byte limit, then reads exactly those into one buffer.
 * The plan fixes each chunk's place in the buffer and the total size before anything is allocated,
 * and the reads then follow it chunk by chunk. A failed or short read throws, so a Sample that
 * reaches the caller is completely filled.
 */
#include "weight-coding/throughput/Sample.hpp"

#include <cstring>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/format/CodedRegionFile.hpp"

namespace corvane::CodedDecodeThroughput {

namespace {

// The chunks of `plane` that fit `maximumInputBytes`, in region-table then chunk-table order,
// each with its buffer offset; stops for good at the first chunk that does not fit.
std::vector<Sample::Chunk> chunksThatFit(const CodedRegionFile& file, Plane plane, std::uint64_t maximumInputBytes,
                                         std::uint64_t& total) {
    std::vector<Sample::Chunk> taken;
    total = 0;
    // Regions are chosen by transform, so the plane is translated once and the regions of other
    // transforms are skipped without using up any of the limit.
    const CodedTransform transform = transformOf(plane);
    for (const CodedRegion& region : file.regions) {
        if (region.transform != transform) continue;
        for (std::uint32_t i = 0; i < region.chunkCount; ++i) {
            const CodedChunk& entry = file.chunks[static_cast<std::size_t>(region.firstChunk) + i];
            const auto input = static_cast<std::uint64_t>(chunkInputBytes(plane, entry.frameBytes, entry.decodedBytes));
            // Validated tables keep every size below 2^63, so the sum cannot wrap.
            if (total + input > maximumInputBytes) return taken;
            // The total before this chunk is added is its buffer offset: inputs of 100 and 50
            // bytes land at 0 and 100, and under a limit of 120 only the first is taken. The
            // decoded offset counts whole chunk sizes from the region's start, so chunk 2 of a
            // region begins two chunkBytes in, whatever its own length.
            taken.push_back(Sample::Chunk{static_cast<std::int64_t>(total), entry.storedOffset, entry.frameBytes,
                                          entry.decodedBytes,
                                          region.decodedOffset + static_cast<std::uint64_t>(i) * file.chunkBytes});
            total += input;
        }
    }
    return taken;
}

}  // namespace

Sample::Sample(Plane plane, std::string sourcePath, std::vector<Chunk> chunks, AlignedBuffer buffer)
    : plane_(plane), sourcePath_(std::move(sourcePath)), chunks_(std::move(chunks)), buffer_(std::move(buffer)) {}

Sample Sample::load(int fileDescriptor, const std::string& path, Plane plane, std::uint64_t maximumInputBytes) {
    std::uint64_t total = 0;
    std::vector<Chunk> chunks;
    {
        // The tables live only inside this block; the chunk list holds its own copies of the
        // numbers, so they can be freed before the large buffer is allocated.
        const CodedRegionFile file = CodedRegionFile::open(fileDescriptor, path);
        chunks = chunksThatFit(file, plane, maximumInputBytes, total);
    }
    // Empty means that no region with this plane's transform has a chunk, or that the first such
    // chunk is already larger than the limit.
    if (chunks.empty()) {
        throw CodedDecodeError::configuration(path + " holds no " + std::string(rawValue(plane)) + " chunk that fits " +
                                              std::to_string(maximumInputBytes) + " B");
    }

    AlignedBuffer buffer(static_cast<std::int64_t>(total), bufferAlignment);
    // The clock starts after the tables are parsed and the buffer is allocated, so the load time
    // covers the reads and not the setup.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    std::uint64_t decoded = 0;
    for (const Chunk& chunk : chunks) {
        const auto wanted = static_cast<std::size_t>(chunkInputBytes(plane, chunk.frameBytes, chunk.decodedBytes));
        const PositionalTransfer transfer =
            preadFull(fileDescriptor, buffer.pointer() + chunk.bufferOffset, wanted, chunk.storedOffset);
        // The error number is tested before the count, so a failed read is reported with its cause
        // and not as a short transfer.
        if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path, transfer.errorNumber);
        if (transfer.bytes != wanted) {
            throw StorageCoreError::shortTransfer("pread", path, chunk.storedOffset, static_cast<std::int64_t>(wanted),
                                                  static_cast<std::int64_t>(transfer.bytes));
        }
        decoded += static_cast<std::uint64_t>(chunk.decodedBytes);
    }

    // The chunk list and buffer are moved from here on, so the number of reads below is taken from
    // the sample and not from the local list. There is one preadFull per chunk.
    Sample sample(plane, path, std::move(chunks), std::move(buffer));
    sample.loadSeconds_ = MonotonicClock::secondsSince(start);
    sample.storedBytes_ = total;
    sample.decodedBytes_ = decoded;
    sample.loadReads_ = sample.chunkCount();
    return sample;
}

AlignedBuffer Sample::copyOfBuffer() const {
    AlignedBuffer copy(buffer_.count(), bufferAlignment);
    std::memcpy(copy.pointer(), buffer_.pointer(), static_cast<std::size_t>(buffer_.count()));
    return copy;
}

}  // namespace corvane::CodedDecodeThroughput
