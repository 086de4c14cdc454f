/*
 * Checks a coded file in one forward pass that feeds two results at once: the digest of the stored
 * bytes and the digest of the decoded content. verify sizes two windows, then walks the groups in
 * table order; for each one a GroupDecoder pulls stored bytes through the shared StoredStream,
 * decodes them and hashes the output, after which the stream runs on to the end of the group's
 * span. The first padding or decode fault is kept while later spans are still streamed, because a
 * wrong transport digest is reported ahead of it. The digest comparisons therefore come after the
 * loop, transport first.
 */
#include "weight-coding/verification/CodedFileVerification.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/errors/CancellationError.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/format/CodedRegionFile.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"
#include "weight-coding/verification/PaddingScan.hpp"
#include "weight-coding/verification/StoredStream.hpp"

namespace corvane::CodedFileVerification {

namespace {

constexpr std::uint64_t bufferAlignment = 16384;

// Gives 0 for 0, 16384 for 1 or 16384, and 32768 for 16385.
std::uint64_t roundUpToBufferAlignment(std::uint64_t value) {
    return (value + bufferAlignment - 1) / bufferAlignment * bufferAlignment;
}

std::uint8_t* bytesOf(const AlignedBuffer& buffer) { return reinterpret_cast<std::uint8_t*>(buffer.pointer()); }

// Lengths are compared too, so an expected digest that is too short or too long counts as a
// mismatch and is not read past its end.
bool sameDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// One group's decoding: regions in table order, each produced a window at a time into the
// decoded buffer and hashed in decoded order.
class GroupDecoder {
public:
    // Keeps references to the caller's file, reader, stream and whole-file hasher, so these must
    // outlive the decoder. The group's own hasher starts empty here and is finalized by run, so
    // one decoder serves one run.
    GroupDecoder(const CodedRegionFile& file, const CodedRangeReader& reader, StoredStream& stream,
                 std::uint8_t* decoded, std::uint64_t decodedWindow, std::size_t groupIndex, std::uint64_t spanStart,
                 std::uint64_t spanEnd, SHA256::Hasher& wholeHasher)
        : file_(file),
          reader_(reader),
          stream_(stream),
          decoded_(decoded),
          decodedWindow_(decodedWindow),
          index_(groupIndex),
          group_(file.groups[groupIndex]),
          spanStart_(spanStart),
          spanEnd_(spanEnd),
          wholeHasher_(wholeHasher) {}

    // Decodes and checks the group; returns the stored bytes it consumed.
    std::uint64_t run() {
        const std::uint64_t groupEnd = group_.decodedEnd();
        StagingSlotHold slot(reader_.staging());
        std::uint64_t storedBytes = 0;
        // Regions may begin before the group or end after it, so each is clipped to the group's
        // decoded range. With a group at 1000..<3000, a region at 500..<1500 contributes
        // 1000..<1500.
        for (std::size_t k = file_.regionIndex(group_.decodedOffset); k < file_.regions.size(); ++k) {
            const CodedRegion& region = file_.regions[k];
            if (region.decodedOffset >= groupEnd) break;
            const std::uint64_t from = std::max(region.decodedOffset, group_.decodedOffset);
            const std::uint64_t to = std::min(region.decodedEnd(), groupEnd);
            if (from >= to) continue;
            storedBytes += region.transform == CodedTransform::raw ? copyRaw(region, from, to)
                                                                   : decodeCoded(k, region, from, to, slot.memory());
        }
        // Finalized only after the last region, so that the digest covers everything the group
        // decoded to.
        reader_.checkGroupDigest(index_, groupHasher_.finalize());
        return storedBytes;
    }

private:
    void requireInsideSpan(std::uint64_t offset, std::uint64_t count) const {
        // The count is compared with the room left rather than added to the offset, since that sum
        // could wrap for a damaged table. The earlier offset test keeps the subtraction from going
        // below zero.
        if (offset < spanStart_ || offset > spanEnd_ || count > spanEnd_ - offset) {
            throw CodedDecodeError::configuration("group " + std::to_string(index_) + " asks for stored bytes " +
                                                  std::to_string(offset) + "+" + std::to_string(count) + ", " +
                                                  "outside its span " + std::to_string(spanStart_) + "..<" +
                                                  std::to_string(spanEnd_));
        }
    }

    // Brings stored bytes [offset, offset + count) of the span into the stored window: bytes
    // not yet passed are read in file order (and hashed); bytes already passed are read again.
    void fetch(std::uint64_t offset, std::uint64_t count) {
        std::uint8_t* window = stream_.window();
        if (offset >= stream_.position()) {
            stream_.advanceTo(offset);
            stream_.readNext(window, count);
            return;
        }
        // The request starts behind the stream. With the position at 1000, a fetch of 300 bytes at
        // 900 rereads 100 bytes and then reads 200 new ones behind them. If everything was already
        // passed, the second read asks for 0 bytes.
        const std::uint64_t passed = std::min(count, stream_.position() - offset);
        stream_.reread(window, passed, offset);
        stream_.readNext(window + passed, count - passed);
    }

    // Both digests depend on order, so callers must pass decoded bytes in ascending decoded
    // offset, without gaps or repeats.
    void addDecoded(const std::uint8_t* bytes, std::uint64_t count) {
        groupHasher_.update(bytes, count);
        wholeHasher_.update(bytes, count);
    }

    // Raw bytes are stored as they decode, so they are hashed straight from the stored window and
    // the decoded buffer is not used.
    std::uint64_t copyRaw(const CodedRegion& region, std::uint64_t from, std::uint64_t to) {
        // A raw region maps one to one: with decoded offset 4096 and stored offset 16384, decoded
        // byte 5096 lies at stored byte 17384.
        const std::uint64_t stored = region.storedOffset + (from - region.decodedOffset);
        requireInsideSpan(stored, to - from);
        for (std::uint64_t done = 0; done < to - from;) {
            // A range larger than the window goes in pieces: 200000 bytes through a window of
            // 147456 take one piece of 147456 and one of 52544.
            const std::uint64_t n = std::min(stream_.windowBytes(), to - from - done);
            fetch(stored + done, n);
            addDecoded(stream_.window(), n);
            done += n;
        }
        return to - from;
    }

    // Works in batches of chunks j..<end: choose the batch, fetch its stored bytes, decode into
    // the start of the decoded buffer, hash, then move on. Needs from < to, which run ensures;
    // otherwise the last chunk's index would be wrong.
    std::uint64_t decodeCoded(std::size_t k, const CodedRegion& region, std::uint64_t from, std::uint64_t to,
                              std::uint8_t* slot) {
        const std::uint64_t chunkBytes = file_.chunkBytes;
        // The last byte wanted is to - 1, so a range ending exactly on a chunk boundary does not
        // draw in the next chunk. With chunks of 65536 and a region at 0, the range
        // 100000..<200000 covers chunks 1 to 3.
        const std::uint64_t lastChunk = (to - 1 - region.decodedOffset) / chunkBytes;
        std::uint64_t fetched = 0;
        for (std::uint64_t j = (from - region.decodedOffset) / chunkBytes; j <= lastChunk;) {
            // As many whole chunks as both windows hold, at least one.
            std::uint64_t end = j;
            std::uint64_t storedSum = 0;
            for (; end <= lastChunk; ++end) {
                const CodedChunk& chunk = file_.chunks.at(region.firstChunk + end);
                const std::uint64_t start = region.decodedOffset + chunkBytes * end;
                const std::uint64_t windowStart = std::max(from, region.decodedOffset + chunkBytes * j);
                const std::uint64_t windowEnd = std::min(to, start + chunk.decodedBytes);
                const std::uint64_t nextStored = storedSum + chunk.storedBytes(region.transform);
                // The first chunk is taken without this test, so end passes j and the outer loop
                // advances. With a stored window of 147456 and chunks stored in 60000 bytes each,
                // the third would make 180000, so the batch stops at two.
                if (end > j && (nextStored > stream_.windowBytes() || windowEnd - windowStart > decodedWindow_)) break;
                storedSum = nextStored;
            }
            const CodedChunk& first = file_.chunks.at(region.firstChunk + j);
            const CodedChunk& last = file_.chunks.at(region.firstChunk + end - 1);
            // Only the first batch can start inside a chunk, at from; later ones start on a chunk
            // boundary. The end uses the last chunk's own decoded length, which may be less than
            // chunkBytes.
            const std::uint64_t windowStart = std::max(from, region.decodedOffset + chunkBytes * j);
            const std::uint64_t windowEnd =
                std::min(to, region.decodedOffset + chunkBytes * (end - 1) + last.decodedBytes);

            // What of the batch's stored bytes lies inside the span comes into the window; asking
            // for anything else is refused by the span reader below.
            const std::uint64_t storedStart = std::max(first.storedOffset, spanStart_);
            const std::uint64_t storedEnd = std::min(last.storedOffset + last.storedBytes(region.transform), spanEnd_);
            // Stays 0 when the batch lies wholly outside the span; nothing is fetched then, and a
            // read of one or more bytes is refused in the span reader.
            const std::uint64_t held = storedEnd > storedStart ? storedEnd - storedStart : 0;
            if (held > 0) fetch(storedStart, held);
            const std::uint8_t* window = stream_.window();
            // Serves the decoder's reads from the window already filled, so that decoding does not
            // move the stream itself.
            const CodedRangeReader::SpanReader spanReader = [&](std::uint8_t* buffer, std::uint64_t count,
                                                                std::uint64_t offset) -> std::uint64_t {
                requireInsideSpan(offset, count);
                // Testing count against held first keeps held - count from wrapping. With the
                // window starting at 1000 and holding 500 bytes, a read of 400 at 1200 is refused
                // because only 300 remain.
                if (offset < storedStart || count > held || offset - storedStart > held - count) {
                    throw CodedDecodeError::configuration("stored bytes " + std::to_string(offset) + "+" +
                                                          std::to_string(count) +
                                                          " are outside the verification window");
                }
                std::memcpy(buffer, window + (offset - storedStart), count);
                return count;
            };
            fetched += reader_.decodeRegionWindow(k, windowStart, windowEnd, decoded_, spanReader, slot);
            // Must happen before the next batch, which overwrites the decoded buffer from its
            // start.
            addDecoded(decoded_, windowEnd - windowStart);
            j = end;
        }
        return fetched;
    }

    const CodedRegionFile& file_;
    const CodedRangeReader& reader_;
    StoredStream& stream_;
    std::uint8_t* decoded_;
    std::uint64_t decodedWindow_;
    std::size_t index_;
    const CodedGroup& group_;
    std::uint64_t spanStart_;
    std::uint64_t spanEnd_;
    // Shared by the decoders of successive groups, whereas groupHasher_ belongs to this group
    // alone.
    SHA256::Hasher& wholeHasher_;
    SHA256::Hasher groupHasher_;
};

}  // namespace

Result verify(int fileDescriptor, const std::string& path, const CodedDecodeResources& resources,
              const std::optional<std::vector<std::uint8_t>>& expectedDecodedSHA256,
              const std::optional<std::vector<std::uint8_t>>& expectedTransportSHA256,
              const std::function<void(std::uint64_t)>& progress, const std::function<bool()>& isCancelled,
              const Options& options) {
    CodedRegionFile file = CodedRegionFile::open(fileDescriptor, path);

    // Group spans: from a group's stored offset to the next group's, or to the file's end.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::uint64_t largestSpan = 0;
    // Starts at 1 so that the decoded buffer is not empty for a file without groups or with only
    // empty ones.
    std::uint64_t largestGroup = 1;
    for (std::size_t i = 0; i < file.groups.size(); ++i) {
        const std::uint64_t start = file.groups[i].storedOffset;
        // Group offsets of 16384 and 49152 in a file of 60000 stored bytes give the spans
        // 16384..<49152 and 49152..<60000. The subtraction below relies on the offsets ascending
        // and staying within the file.
        const std::uint64_t end = i + 1 < file.groups.size() ? file.groups[i + 1].storedOffset : file.storedBytes;
        spans.emplace_back(start, end);
        largestSpan = std::max(largestSpan, end - start);
        largestGroup = std::max(largestGroup, file.groups[i].decodedLength);
    }
    const std::uint64_t window = roundUpToBufferAlignment(std::max(options.windowBytes, Options::minimumWindowBytes));
    // A small file gets a stored window no larger than its largest span rounded up; without groups
    // the lower bound still gives one alignment unit.
    const std::uint64_t storedWindow = std::clamp(roundUpToBufferAlignment(largestSpan), bufferAlignment, window);
    const std::uint64_t decodedWindow = std::min(largestGroup, window);
    const AlignedBuffer storedBuffer(static_cast<std::int64_t>(storedWindow), bufferAlignment);
    const AlignedBuffer decodedBuffer(static_cast<std::int64_t>(decodedWindow), bufferAlignment);

    SHA256::Hasher transport;
    StoredStream stream(fileDescriptor, path, transport, progress, isCancelled, bytesOf(storedBuffer), storedWindow);
    // The header passes through the stream before the first group, because the transport digest is
    // taken in file order.
    stream.beginRange(0, file.headerBytes, false);
    stream.advanceTo(file.headerBytes);

    const CodedRangeReader reader(file, resources, CodedReadPath::expert, CodedDigestPolicy::verifyGroupDigests);
    SHA256::Hasher decodedHasher;
    std::exception_ptr groupFailure;

    for (std::size_t i = 0; i < file.groups.size(); ++i) {
        if (isCancelled && isCancelled()) throw CancellationError();
        const auto [spanStart, spanEnd] = spans[i];
        const CodedGroup& group = file.groups[i];
        stream.beginRange(spanStart, spanEnd - spanStart, true);
        // After a failure the remaining spans are streamed only for the transport digest; they are
        // neither decoded nor scanned for padding.
        if (groupFailure) {
            stream.setObserver(nullptr);
            stream.advanceTo(spanEnd);
            continue;
        }
        // Padding is scanned over the whole span as it streams past; a padding fault outranks
        // whatever decoding found in the same group, as if the span had been checked first.
        PaddingScan padding(file, i, spanStart, spanEnd);
        stream.setObserver([&padding](std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t count) {
            padding.observe(offset, bytes, count);
        });
        std::exception_ptr decodeFailure;
        std::uint64_t storedConsumed = 0;
        if (group.decodedLength > 0) {
            // Comparing the offset first keeps the subtraction from wrapping. With 1000 decoded
            // bytes in the file, a group at 900 of length 200 fails, as only 100 remain.
            if (group.decodedOffset > file.decodedBytes ||
                group.decodedLength > file.decodedBytes - group.decodedOffset) {
                decodeFailure = std::make_exception_ptr(CodedDecodeError(CodedDecodeError::RangeOutsideFile{
                    path, group.decodedOffset, static_cast<std::int64_t>(group.decodedLength), file.decodedBytes}));
            } else {
                try {
                    GroupDecoder decoder(file, reader, stream, bytesOf(decodedBuffer), decodedWindow, i, spanStart,
                                         spanEnd, decodedHasher);
                    storedConsumed = decoder.run();
                } catch (const CodedDecodeError&) {
                    decodeFailure = std::current_exception();
                }
            }
        }
        // Passes whatever the decoder did not read: gaps, an empty group's span, or the rest after
        // a failed decode. The padding result is complete only after this.
        stream.advanceTo(spanEnd);
        // The observer refers to this iteration's padding scan, so it is removed before that
        // object goes away.
        stream.setObserver(nullptr);
        if (padding.firstNonZero()) {
            groupFailure = std::make_exception_ptr(Failure(Failure::NonZeroPadding{path, *padding.firstNonZero()}));
        } else if (decodeFailure) {
            groupFailure = decodeFailure;
        } else if (group.decodedLength > 0) {
            // Counts only groups that passed both checks, and only the stored bytes the decoder
            // consumed, not the whole span.
            resources.statistics()->update([&](CodedDecodeStatistics::Snapshot& s) {
                s.storedBytesRead += storedConsumed;
                s.decodedBytes += group.decodedLength;
                s.codedReads += 1;
                s.groupDigestsVerified += 1;
            });
        }
    }

    const SHA256::Digest transportDigest = transport.finalize();
    if (expectedTransportSHA256 && !sameDigest(*expectedTransportSHA256, transportDigest)) {
        throw Failure(Failure::TransportDigest{path, hexString(*expectedTransportSHA256), hexString(transportDigest)});
    }
    // Must precede the decoded digest: after a group failure that hasher lacks content, and its
    // mismatch would hide the real cause.
    if (groupFailure) std::rethrow_exception(groupFailure);
    const SHA256::Digest decodedDigest = decodedHasher.finalize();
    if (!sameDigest(file.decodedSHA256, decodedDigest)) {
        throw Failure(Failure::DecodedDigest{path, hexString(file.decodedSHA256), hexString(decodedDigest)});
    }
    if (expectedDecodedSHA256 && !sameDigest(*expectedDecodedSHA256, decodedDigest)) {
        throw Failure(Failure::DecodedDigest{path, hexString(*expectedDecodedSHA256), hexString(decodedDigest)});
    }
    return Result{decodedDigest, transportDigest, file.decodedBytes, file.storedBytes};
}

// The base class is initialized before case_, so the message is built while failureCase still
// holds its value.
Failure::Failure(Case failureCase) : std::runtime_error(describe(failureCase)), case_(std::move(failureCase)) {}

std::string Failure::describe(const Case& failureCase) {
    if (const auto* c = std::get_if<TransportDigest>(&failureCase)) {
        return "'" + c->path + "' stored bytes hash to " + c->computedHex + ", the manifest records " + c->expectedHex;
    }
    if (const auto* c = std::get_if<DecodedDigest>(&failureCase)) {
        return "'" + c->path + "' decodes to SHA-256 " + c->computedHex + ", expected " + c->expectedHex;
    }
    // The last alternative is taken without a test; a further case added to the variant would make
    // std::get throw here until it has its own branch.
    const auto& c = std::get<NonZeroPadding>(failureCase);
    return "'" + c.path + "' has a non-zero padding byte at stored offset " + std::to_string(c.storedOffset);
}

}  // namespace corvane::CodedFileVerification
