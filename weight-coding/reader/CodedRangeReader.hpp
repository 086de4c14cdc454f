// Makes one coded-region file look like a plain file of its decoded bytes: raw regions are
// read straight from the file, coded chunks are staged in a slot and decoded on the decode
// pool straight into the destination, and, by policy, every group a read covers whole has
// its SHA-256 checked. Serves a tile reader as its decoded range source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/pipeline/DecodedRangeSource.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"
#include "weight-coding/format/CodedRegionFile.hpp"

namespace corvane {

class CodedRangeReader : public DecodedRangeSource {
public:
    using GroupDigest = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
    // Fills `buffer` with `length` stored bytes of the file from `fileOffset`; returns the
    // bytes delivered (fewer only at the end of the file).
    using SpanReader =
        std::function<std::uint64_t(std::uint8_t* buffer, std::uint64_t length, std::uint64_t fileOffset)>;

    // The most staging one chunk can need: its largest frame (131,584 B), up to 15 B of
    // alignment and a 131,072-byte output area.
    static constexpr std::uint64_t maximumChunkStagingBytes = 262672;

    // One chunk of a batch.
    struct ChunkWork {
        std::size_t index = 0;  // in the file's chunk table
        CodedChunk chunk;
        std::uint64_t stagingOffset = 0;  // where its stored bytes lie in the slot
        std::uint64_t windowLow = 0;      // the wanted part of its decoded bytes
        std::uint64_t windowHigh = 0;
        std::uint8_t* target = nullptr;              // where decoded byte windowLow goes
        std::optional<std::uint64_t> stagingOutput;  // a decode-output area in the slot
    };

    // Opens the file's tables through `fileDescriptor` (throws what CodedRegionFile::open
    // throws) and binds to the resources' staging pool for `readPath`, decode pool and statistics.
    CodedRangeReader(int fileDescriptor, const std::string& path, const CodedDecodeResources& resources,
                     CodedReadPath readPath, CodedDigestPolicy digestPolicy, GroupDigest groupDigest = {});
    // A reader over tables already opened.
    CodedRangeReader(CodedRegionFile file, const CodedDecodeResources& resources, CodedReadPath readPath,
                     CodedDigestPolicy digestPolicy, GroupDigest groupDigest = {});

    std::uint64_t decodedBytes() const override { return file_.decodedBytes; }
    std::uint64_t storedBytes() const override { return file_.storedBytes; }
    std::uint64_t readDecodedRange(std::int32_t fileDescriptor, std::uint64_t offset, std::int64_t length,
                                   std::byte* destination) override;

    // Decodes [windowStart, windowEnd) of coded region `regionIndex` to `destination` through
    // `slotMemory` (a slot of this reader's staging pool); returns the stored bytes fetched.
    std::uint64_t decodeRegionWindow(std::size_t regionIndex, std::uint64_t windowStart, std::uint64_t windowEnd,
                                     std::uint8_t* destination, const SpanReader& spanReader,
                                     std::uint8_t* slotMemory) const;
    // Checks every group lying wholly inside [from, to), whose bytes start at destination +
    // (group offset - from). Returns how many groups were checked.
    std::uint64_t verifyGroupDigests(std::uint64_t from, std::uint64_t to, const std::uint8_t* destination) const;
    // Throws GroupDigestMismatch unless `computed` equals group `group`'s recorded digest.
    void checkGroupDigest(std::size_t group, std::span<const std::uint8_t> computed) const;

    static std::string hex(std::span<const std::uint8_t> bytes);

    const CodedRegionFile& file() const noexcept { return file_; }
    CodedDigestPolicy digestPolicy() const noexcept { return digestPolicy_; }
    CodedReadPath readPath() const noexcept { return readPath_; }
    CodedStagingPool& staging() const noexcept { return *staging_; }
    CodedDecodeStatistics& statistics() const noexcept { return *statistics_; }

private:
    struct BatchContext {
        const CodedRangeReader* reader;
        CodedTransform transform;
        std::size_t group;
        std::uint8_t* slot;
    };
    void decodeChunk(const ChunkWork& work, CodedTransform transform, std::size_t group, std::uint8_t* slot,
                     ZstdFrameDecoder& decoder) const;

    CodedRegionFile file_;
    CodedDigestPolicy digestPolicy_;
    CodedReadPath readPath_;
    GroupDigest groupDigest_;
    std::shared_ptr<CodedStagingPool> staging_;
    std::shared_ptr<CodedDecodePool> pool_;
    std::shared_ptr<CodedDecodeStatistics> statistics_;
};

}  // namespace corvane
