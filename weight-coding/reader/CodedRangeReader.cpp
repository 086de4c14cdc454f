/*
 * Serves any decoded byte range of a coded-region file by walking the regions it touches. Raw
 * regions are read straight into the caller's memory; for coded ones, runs of stored chunks are
 * read into a staging slot and decoded by one pool job per chunk, each writing its own part of the
 * destination. Groups that lie wholly inside the range can then be checked against their recorded
 * digests, which works on the filled destination and so has to come last. The slot is held for the
 * whole read, and statistics for the read are added once it has succeeded.
 */
#include "weight-coding/reader/CodedRangeReader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/files/PositionalIO.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"

namespace corvane {

namespace {

// The largest chunk a partial decode may put in the decoder's own scratch; a larger one gets an
// output area in the staging slot.
constexpr std::uint64_t partialScratchLimit = ZstdFrameDecoder::scratchBytes;

CodedRangeReader::GroupDigest defaultGroupDigest() {
    return [](std::span<const std::uint8_t> bytes) {
        const SHA256::Digest digest = SHA256::digest(bytes);
        return std::vector<std::uint8_t>(digest.begin(), digest.end());
    };
}

// Reads `length` bytes at `offset` into `buffer`, stopping only at end of file.
std::uint64_t preadSpan(int fd, const std::string& path, std::uint8_t* buffer, std::uint64_t length,
                        std::uint64_t offset) {
    // A short count is returned, not thrown: the callers compare it with the length they asked for
    // and raise shortTransfer themselves.
    const PositionalTransfer transfer = preadFull(fd, buffer, length, offset);
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", path, transfer.errorNumber);
    return transfer.bytes;
}

}  // namespace

// The descriptor serves only to read the header here and is not kept; each readDecodedRange call
// passes its own, which must refer to the same file.
CodedRangeReader::CodedRangeReader(int fileDescriptor, const std::string& path, const CodedDecodeResources& resources,
                                   CodedReadPath readPath, CodedDigestPolicy digestPolicy, GroupDigest groupDigest)
    : CodedRangeReader(CodedRegionFile::open(fileDescriptor, path), resources, readPath, digestPolicy,
                       std::move(groupDigest)) {}

// An empty groupDigest selects SHA-256. A replacement must produce the same bytes as the recorded
// digest, or verification fails.
CodedRangeReader::CodedRangeReader(CodedRegionFile file, const CodedDecodeResources& resources, CodedReadPath readPath,
                                   CodedDigestPolicy digestPolicy, GroupDigest groupDigest)
    : file_(std::move(file)),
      digestPolicy_(digestPolicy),
      readPath_(readPath),
      groupDigest_(groupDigest ? std::move(groupDigest) : defaultGroupDigest()),
      staging_(resources.staging(readPath)),
      pool_(resources.decodePool()),
      statistics_(resources.statistics()) {}

std::uint64_t CodedRangeReader::readDecodedRange(std::int32_t fileDescriptor, std::uint64_t offset, std::int64_t length,
                                                 std::byte* destination) {
    // A negative length and an overflowing end both leave this empty, so one test rejects them
    // along with ranges past the file. The sign is tested before the cast, which would turn -1
    // into a huge length.
    const auto end = length < 0 ? std::nullopt : checkedAdd(offset, static_cast<std::uint64_t>(length));
    if (!end || *end > file_.decodedBytes) {
        throw CodedDecodeError(CodedDecodeError::RangeOutsideFile{file_.path, offset, length, file_.decodedBytes});
    }
    // Comes after the range check: an empty read at decodedBytes is accepted, one beyond it
    // throws. It takes no slot and is not counted in the statistics.
    if (length == 0) return 0;
    auto* out = reinterpret_cast<std::uint8_t*>(destination);

    const SpanReader spanReader = [fileDescriptor, this](std::uint8_t* buffer, std::uint64_t bytes,
                                                         std::uint64_t fileOffset) {
        return preadSpan(fileDescriptor, file_.path, buffer, bytes, fileOffset);
    };
    StagingSlotHold slot(*staging_);
    std::uint64_t storedRead = 0;
    // Starts at the region holding offset and stops at the first one beginning at or after the
    // end. With regions 0..<100 and 100..<300, a read of 50 bytes at 80 gives windows 80..<100 and
    // 100..<130, written at out and out + 20.
    for (std::size_t k = file_.regionIndex(offset); k < file_.regions.size(); ++k) {
        const CodedRegion& region = file_.regions[k];
        if (region.decodedOffset >= *end) break;
        const std::uint64_t windowStart = std::max(offset, region.decodedOffset);
        const std::uint64_t windowEnd = std::min(region.decodedEnd(), *end);
        if (windowStart >= windowEnd) continue;
        std::uint8_t* target = out + (windowStart - offset);
        const std::uint64_t bytes = windowEnd - windowStart;
        if (region.transform == CodedTransform::raw) {
            // Raw bytes are stored verbatim, so a distance within the decoded region is the same
            // distance in the file.
            const std::uint64_t fileOffset = region.storedOffset + (windowStart - region.decodedOffset);
            const std::uint64_t got = preadSpan(fileDescriptor, file_.path, target, bytes, fileOffset);
            if (got < bytes) {
                throw StorageCoreError::shortTransfer("pread", file_.path, fileOffset, static_cast<std::int64_t>(bytes),
                                                      static_cast<std::int64_t>(got));
            }
            storedRead += bytes;
        } else {
            storedRead += decodeRegionWindow(k, windowStart, windowEnd, target, spanReader, slot.memory());
        }
    }
    std::uint64_t verified = 0;
    // A mismatch throws after the destination has been filled and before the read is counted, so
    // its contents must not be used when this call throws.
    if (digestPolicy_ == CodedDigestPolicy::verifyGroupDigests) verified = verifyGroupDigests(offset, *end, out);
    statistics_->update([&](CodedDecodeStatistics::Snapshot& s) {
        s.storedBytesRead += storedRead;
        s.decodedBytes += static_cast<std::uint64_t>(length);
        s.codedReads += 1;
        s.groupDigestsVerified += verified;
    });
    return storedRead;
}

std::uint64_t CodedRangeReader::decodeRegionWindow(std::size_t regionIndex, std::uint64_t windowStart,
                                                   std::uint64_t windowEnd, std::uint8_t* destination,
                                                   const SpanReader& spanReader, std::uint8_t* slotMemory) const {
    const CodedRegion& region = file_.regions.at(regionIndex);
    // Raw regions carry firstChunk 0, so without this check the lookups below would pick up chunks
    // belonging to another region.
    if (region.transform == CodedTransform::raw) {
        throw CodedDecodeError::configuration("region " + std::to_string(regionIndex) + " is raw and has no chunks");
    }
    if (windowStart >= windowEnd) return 0;
    if (windowStart < region.decodedOffset || windowEnd > region.decodedEnd()) {
        throw CodedDecodeError::configuration("window " + std::to_string(windowStart) + "..<" +
                                              std::to_string(windowEnd) + " is not inside region " +
                                              std::to_string(regionIndex));
    }
    const std::uint64_t chunkBytes = file_.chunkBytes;
    const std::uint64_t regionStart = region.decodedOffset;
    const std::uint64_t firstChunk = (windowStart - regionStart) / chunkBytes;
    // windowEnd is exclusive, hence the minus one. For chunks of 131072, the window
    // 131072..<262144 from the region's start needs chunk 1 alone; without the subtraction chunk 2
    // would be included.
    const std::uint64_t lastChunk = (windowEnd - 1 - regionStart) / chunkBytes;
    const std::size_t group = file_.groupIndex(regionStart);
    const std::uint64_t slotBytes = staging_->slotBytes();

    std::uint64_t fetched = 0;
    std::vector<ChunkWork> batch;
    std::uint64_t next = firstChunk;
    // Each pass gathers as many consecutive chunks as fit the slot, fetches them with one read and
    // decodes them together. Staging offsets grow by the stored sizes, so the slot mirrors the
    // file and each frame lands at its stagingOffset.
    while (next <= lastChunk) {
        batch.clear();
        std::uint64_t stagingEnd = 0;
        for (; next <= lastChunk; ++next) {
            const std::size_t index = region.firstChunk + next;
            const CodedChunk& chunk = file_.chunks.at(index);
            const std::uint64_t start = regionStart + chunkBytes * next;
            // low and high are positions inside the chunk. A window of 131000..<131172 from the
            // region's start takes 131000..<131072 of chunk 0 and 0..<100 of chunk 1.
            const std::uint64_t low = std::max(windowStart, start) - start;
            const std::uint64_t high = std::min(start + chunk.decodedBytes, windowEnd) - start;
            const bool partial = !(low == 0 && high == chunk.decodedBytes);
            const std::uint64_t stored = chunk.storedBytes(region.transform);
            // BF16 chunks never need an area, since they decode their high plane into scratch, and
            // whole chunks decode directly into the destination.
            const bool needsOutput =
                partial && region.transform == CodedTransform::bytes && chunk.decodedBytes > partialScratchLimit;
            std::optional<std::uint64_t> output;
            std::uint64_t chunkEnd = stagingEnd + stored;
            if (needsOutput) {
                // The area follows the chunk's stored bytes, rounded up to a multiple of 16:
                // stored bytes ending at 1000 put it at 1008.
                output = (stagingEnd + stored + 15) / 16 * 16;
                chunkEnd = *output + chunk.decodedBytes;
            }
            // Leaves next unchanged, so this chunk opens the following batch. A chunk with an
            // output area travels alone, because the area sits where the next chunk's stored bytes
            // would have to land.
            if (!batch.empty() && (chunkEnd > slotBytes || needsOutput)) break;
            // A chunk too big for an empty slot will never fit; throwing here keeps the outer loop
            // from repeating with an empty batch.
            if (batch.empty() && chunkEnd > slotBytes) {
                throw CodedDecodeError::configuration("chunk " + std::to_string(index) + " needs " +
                                                      std::to_string(chunkEnd) + " B of staging, the slot holds " +
                                                      std::to_string(slotBytes));
            }
            batch.push_back(
                ChunkWork{index, chunk, stagingEnd, low, high, destination + (start + low - windowStart), output});
            stagingEnd = chunkEnd;
            if (needsOutput) {
                // The break skips the loop's own increment, and without this one the same chunk
                // would be decoded again.
                ++next;
                break;
            }
        }

        // One span covers the batch only because chunks of a region are stored back to back, a
        // rule validateTables enforces.
        const std::uint64_t spanStart = batch.front().chunk.storedOffset;
        const std::uint64_t spanLength =
            batch.back().chunk.storedOffset + batch.back().chunk.storedBytes(region.transform) - spanStart;
        const std::uint64_t got = spanReader(slotMemory, spanLength, spanStart);
        if (got < spanLength) {
            throw StorageCoreError::shortTransfer("pread", file_.path, spanStart, static_cast<std::int64_t>(spanLength),
                                                  static_cast<std::int64_t>(got));
        }
        fetched += spanLength;

        // Each job captures two pointers, which std::function keeps without allocating.
        const BatchContext context{this, region.transform, group, slotMemory};
        // The jobs point into context and batch, which live on this stack frame, so run must not
        // return or throw while a job is still using them. The slot too is overwritten by the next
        // batch.
        std::vector<CodedDecodePool::Work> jobs;
        jobs.reserve(batch.size());
        for (const ChunkWork& work : batch) {
            jobs.emplace_back([c = &context, w = &work](ZstdFrameDecoder& decoder) {
                c->reader->decodeChunk(*w, c->transform, c->group, c->slot, decoder);
            });
        }
        const std::uint64_t submitted = MonotonicClock::nowNanoseconds();
        try {
            pool_->run(std::move(jobs));
        } catch (...) {
            // The time spent waiting is recorded on failure as well, then the exception goes on to
            // the caller.
            const double waited = MonotonicClock::secondsSince(submitted);
            statistics_->update([waited](CodedDecodeStatistics::Snapshot& s) { s.decodeWaitSeconds += waited; });
            throw;
        }
        const double waited = MonotonicClock::secondsSince(submitted);
        statistics_->update([waited](CodedDecodeStatistics::Snapshot& s) { s.decodeWaitSeconds += waited; });
    }
    return fetched;
}

// Decodes one chunk and writes only its window. Jobs of a batch have disjoint targets, so they
// need no lock among themselves; the decoder and its scratch must belong to this job alone while
// it runs.
void CodedRangeReader::decodeChunk(const ChunkWork& work, CodedTransform transform, std::size_t group,
                                   std::uint8_t* slot, ZstdFrameDecoder& decoder) const {
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    // Recording in a destructor covers the throw at the end too, so a chunk whose frame fails
    // still adds to chunksDecoded and to the worker time.
    struct Account {
        CodedDecodeStatistics& statistics;
        std::uint64_t started;
        ~Account() {
            const double seconds = MonotonicClock::secondsSince(started);
            statistics.update([seconds](CodedDecodeStatistics::Snapshot& s) {
                s.chunksDecoded += 1;
                s.decodeWorkerSeconds += seconds;
            });
        }
    } account{*statistics_, started};

    const std::uint8_t* frame = slot + work.stagingOffset;
    const std::uint64_t decodedBytes = work.chunk.decodedBytes;
    std::uint64_t detail = 0;
    int status = zstdDecoded;
    if (transform == CodedTransform::bf16HighPlane) {
        // The frame holds the high bytes and the low bytes follow it verbatim. The whole high
        // plane is decoded even for a narrow window.
        const std::uint64_t planeBytes = decodedBytes / 2;
        const std::uint8_t* highPlane = decoder.scratch();
        const std::uint8_t* lowPlane = frame + work.chunk.frameBytes;
        status = decoder.decode(decoder.scratch(), planeBytes, frame, work.chunk.frameBytes, &detail);
        if (status == zstdDecoded) {
            std::uint64_t position = work.windowLow;
            std::uint8_t* out = work.target;
            // Even positions hold low bytes and odd ones high bytes, so a window may begin or end
            // in the middle of a word. For 3..<9, byte 3 comes from highPlane[1], words 2 and 3
            // are interleaved, and byte 8 comes from lowPlane[4].
            if (position % 2 == 1 && position < work.windowHigh) {
                *out++ = highPlane[position / 2];
                ++position;
            }
            const std::uint64_t pairs = (work.windowHigh - position) / 2;
            corvane_interleave_planes(out, highPlane + position / 2, lowPlane + position / 2, pairs);
            out += 2 * pairs;
            position += 2 * pairs;
            if (position < work.windowHigh) *out = lowPlane[position / 2];
        }
    } else if (work.windowLow == 0 && work.windowHigh == decodedBytes) {
        // A whole chunk needs no intermediate buffer or copy.
        status = decoder.decode(work.target, decodedBytes, frame, work.chunk.frameBytes, &detail);
    } else {
        // The output area lies in the slot this read holds alone; jobs of one batch never share one.
        std::uint8_t* area = work.stagingOutput ? slot + *work.stagingOutput : decoder.scratch();
        status = decoder.decode(area, decodedBytes, frame, work.chunk.frameBytes, &detail);
        if (status == zstdDecoded) std::memcpy(work.target, area + work.windowLow, work.windowHigh - work.windowLow);
    }
    if (status != zstdDecoded) {
        // work.index is the position in the file's chunk table, not within the region.
        throw CodedDecodeError(CodedDecodeError::Frame{file_.path, static_cast<std::int64_t>(group), work.index,
                                                       ZstdFrameDecoder::statusMessage(status, detail)});
    }
}

std::uint64_t CodedRangeReader::verifyGroupDigests(std::uint64_t from, std::uint64_t to,
                                                   const std::uint8_t* destination) const {
    std::uint64_t checked = 0;
    for (std::size_t g = file_.groupIndex(from); g < file_.groups.size(); ++g) {
        const CodedGroup& group = file_.groups[g];
        if (group.decodedOffset >= to) break;
        // Only a group whose bytes are all in the destination can be hashed. With groups 0..<100,
        // 100..<300 and 300..<400, a read of 50..<350 checks just the second, starting at
        // destination + 50, and returns 1.
        if (group.decodedOffset < from || group.decodedEnd() > to) continue;
        const std::vector<std::uint8_t> computed =
            groupDigest_({destination + (group.decodedOffset - from), group.decodedLength});
        checkGroupDigest(g, computed);
        ++checked;
    }
    return checked;
}

void CodedRangeReader::checkGroupDigest(std::size_t group, std::span<const std::uint8_t> computed) const {
    const CodedDigest& recorded = file_.groups.at(group).decodedSHA256;
    // Comparing both ranges by their ends makes a digest of another length a mismatch instead of
    // reading past the shorter one.
    if (!std::equal(recorded.begin(), recorded.end(), computed.begin(), computed.end())) {
        throw CodedDecodeError(CodedDecodeError::GroupDigestMismatch{file_.path, group, hex(recorded), hex(computed)});
    }
}

std::string CodedRangeReader::hex(std::span<const std::uint8_t> bytes) { return hexString(bytes); }

}  // namespace corvane
