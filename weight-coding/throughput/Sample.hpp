// A decode-throughput sample: the stored bytes of chunks of one plane kind of a coded file,
// read into one aligned buffer back to back in region-table, then chunk-table order, with
// where each chunk lies in the buffer and in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/core/AlignedBuffer.hpp"
#include "weight-coding/throughput/DecodePlane.hpp"

namespace corvane::CodedDecodeThroughput {

class Sample {
public:
    static constexpr std::int64_t bufferAlignment = 16384;

    struct Chunk {
        std::int64_t bufferOffset = 0;   // where its input starts in the buffer
        std::uint64_t storedOffset = 0;  // where it starts in the file
        std::int64_t frameBytes = 0;
        std::int64_t decodedBytes = 0;
        std::uint64_t decodedOffset = 0;  // where its bytes lie in the file's decoded content

        bool operator==(const Chunk&) const = default;
    };

    // Opens the file's tables through `fileDescriptor` (which stays open and the caller's),
    // takes the chunks of `plane` in order while their input sizes add up to at most
    // `maximumInputBytes` (stopping at the first that does not fit), and reads them. Throws
    // CodedFormatError or StorageCoreError from opening, StorageCoreError (posix "pread" or
    // shortTransfer) from the reads, CodedDecodeError::Configuration when no chunk fits.
    static Sample load(int fileDescriptor, const std::string& path, Plane plane, std::uint64_t maximumInputBytes);

    Sample(Sample&&) noexcept = default;
    Sample& operator=(Sample&&) noexcept = default;
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;

    Plane plane() const noexcept { return plane_; }
    const std::string& sourcePath() const noexcept { return sourcePath_; }
    std::int64_t chunkCount() const noexcept { return static_cast<std::int64_t>(chunks_.size()); }
    std::uint64_t storedBytes() const noexcept { return storedBytes_; }
    std::uint64_t decodedBytes() const noexcept { return decodedBytes_; }
    std::int64_t loadReads() const noexcept { return loadReads_; }
    double loadSeconds() const noexcept { return loadSeconds_; }
    const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
    const std::uint8_t* buffer() const noexcept { return reinterpret_cast<const std::uint8_t*>(buffer_.pointer()); }
    // Input bytes of one chunk: its frame, plus the raw low plane after it for BF16.
    std::int64_t inputBytes(const Chunk& chunk) const {
        return chunkInputBytes(plane_, chunk.frameBytes, chunk.decodedBytes);
    }

    // A 16 KiB-aligned copy of the buffer.
    AlignedBuffer copyOfBuffer() const;

private:
    Sample(Plane plane, std::string sourcePath, std::vector<Chunk> chunks, AlignedBuffer buffer);

    Plane plane_;
    std::string sourcePath_;
    std::vector<Chunk> chunks_;
    AlignedBuffer buffer_;
    std::uint64_t storedBytes_ = 0;
    std::uint64_t decodedBytes_ = 0;
    std::int64_t loadReads_ = 0;
    double loadSeconds_ = 0;
};

}  // namespace corvane::CodedDecodeThroughput
