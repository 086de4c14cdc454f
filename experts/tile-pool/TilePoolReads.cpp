// The expert tile pool's read of one request: the container opened through the owner's open (once
// per request, or once for the pool's life through its open containers), its header checked against
// the request, and the whole tile (digest checked) or the expert's two runs read with positional
// reads.
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"
#include "experts/tile-pool/TilePoolErrors.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

namespace {

// The file offset of `length` bytes at `offset` + `within`, when the whole range stays inside the
// signed 64-bit offsets a positional read takes.
std::optional<std::uint64_t> readableOffset(std::uint64_t offset, std::int64_t within, std::int64_t length) {
    // Signs are checked before the casts below, since a negative value would turn into a huge
    // unsigned one.
    if (within < 0 || length < 0) return std::nullopt;
    const auto start = checkedAdd(offset, static_cast<std::uint64_t>(within));
    const auto end = start ? checkedAdd(*start, static_cast<std::uint64_t>(length)) : std::nullopt;
    // The end is tested, not just the start, so every position a partial read can resume from also
    // fits off_t. With offset 4096, within 512 and length 100 the end is 4708 and the result is
    // 4608.
    if (!end || *end > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return start;
}

}  // namespace

// Opens the container for this one request; the descriptor is owned by a local, so it is released
// on return and on a throw alike.
void DeepSeekV41ExpertTilePool::readTile(const Request& request, bool verify, std::byte* destination,
                                         std::int64_t destinationBytes, const ModelFileAccess::Opener& open,
                                         DeepSeekV41ExpertReadTimings* timings,
                                         const v41experts::PositionalRead& positionalRead) {
    // Checked before the open, so a wrong buffer costs no file access.
    checkDestination(request, verify, destination, destinationBytes);
    const std::uint64_t started = timings ? MonotonicClock::nowNanoseconds() : 0;
    ModelFileAccess access;
    access.opener = open;
    const sequence_file_io::FileDescriptor file(access.open(request.fileReference));
    const QuantizedTileContainer::Layout layout =
        QuantizedTileContainer::readDescriptorLayout(file.get(), request.fileReference);
    const std::uint64_t header = timings ? MonotonicClock::nowNanoseconds() - started : 0;
    readFromOpen(request, verify, destination, file.get(), layout, header, timings, positionalRead);
}

void DeepSeekV41ExpertTilePool::readTile(const Request& request, bool verify, std::byte* destination,
                                         std::int64_t destinationBytes, ExpertContainerFiles& files,
                                         DeepSeekV41ExpertReadTimings* timings,
                                         const v41experts::PositionalRead& positionalRead) {
    checkDestination(request, verify, destination, destinationBytes);
    const std::uint64_t started = timings ? MonotonicClock::nowNanoseconds() : 0;
    // Stays outside the try: when the open or the header parse throws, nothing was stored and
    // there is nothing to forget. The local pointer also keeps the descriptor open if another
    // thread forgets or clears the entry during this read.
    const std::shared_ptr<const ExpertContainerFiles::Opened> opened = files.opened(request.fileReference);
    // For a container that is already open this is little more than the table lookup.
    const std::uint64_t header = timings ? MonotonicClock::nowNanoseconds() - started : 0;
    try {
        readFromOpen(request, verify, destination, opened->file.get(), opened->layout, header, timings, positionalRead);
    } catch (...) {
        // Whatever went wrong, the next read of this container starts from a fresh open.
        files.forget(request.fileReference, opened);
        throw;
    }
}

// Demands an exact match, so a buffer that is too large is refused as well: 4096 bytes needed and
// 8192 given throws. A size that entryBytes cannot give is refused too, and shown as "?" in the
// message.
void DeepSeekV41ExpertTilePool::checkDestination(const Request& request, bool verify, const std::byte* destination,
                                                 std::int64_t destinationBytes) {
    const std::optional<std::int64_t> needed = request.entryBytes(verify);
    // A null destination counts as zero bytes whatever size came with it, so it cannot pass for a
    // request that needs any.
    const std::int64_t given = destination == nullptr ? 0 : destinationBytes;
    if (!needed || *needed != given) {
        throw tilepool::expertsError("expert pool: a read of " + (needed ? std::to_string(*needed) : std::string("?")) +
                                     " bytes was " + "given a " + std::to_string(given) + "-byte buffer");
    }
}

// Does the reading for both readTile overloads. It gets no buffer size and so relies on
// checkDestination having run first. Timings are added only at the end of each branch, so a read
// that throws adds none.
void DeepSeekV41ExpertTilePool::readFromOpen(const Request& request, bool verify, std::byte* destination,
                                             int descriptor, const QuantizedTileContainer::Layout& layout,
                                             std::uint64_t headerNanoseconds, DeepSeekV41ExpertReadTimings* timings,
                                             const v41experts::PositionalRead& positionalRead) {
    const std::string& reference = request.fileReference;
    // Must come before any read: the request's offsets only make sense for the stride they were
    // computed with, and the digest check below pairs the request's stride with this layout.
    if (layout.tileStride != request.tileStride) {
        throw tilepool::expertsError(reference + " no longer describes the tiles the manifest " +
                                     "was reconciled against");
    }
    const std::uint64_t parsed = timings ? MonotonicClock::nowNanoseconds() : 0;
    const std::string unrepresentable = reference + " has an unrepresentable expert tile range";
    if (verify) {
        const auto offset = readableOffset(request.tileOffset, 0, request.tileStride);
        if (request.tileStride < 1 || !offset) throw tilepool::expertsError(unrepresentable);
        v41experts::readExactly(descriptor, reference, *offset, request.tileStride, destination, positionalRead);
        const std::uint64_t read = timings ? MonotonicClock::nowNanoseconds() : 0;
        // The digest is taken over the bytes already in the destination, so after a failure here
        // the buffer has been overwritten and its content must not be used.
        TileDigestPolicy::verifyTile(
            {reinterpret_cast<const std::uint8_t*>(destination), static_cast<std::size_t>(request.tileStride)}, layout,
            request.key.tile);
        if (timings) {
            timings->addHeaderNanoseconds(headerNanoseconds);
            timings->addPreadNanoseconds(read - parsed);
            timings->addDigestNanoseconds(MonotonicClock::nowNanoseconds() - read);
        }
        return;
    }
    // Each run is checked against the file offset range on its own; the joined read below relies
    // on both checks.
    const auto packedOffset = readableOffset(request.tileOffset, request.packedOffsetInTile, request.packedBytes);
    const auto scaleOffset = readableOffset(request.tileOffset, request.scaleOffsetInTile, request.scaleBytes);
    // Empty runs are refused along with bad ranges, and both offsets are known to be set from here
    // on.
    if (request.packedBytes < 1 || request.scaleBytes < 1 || !packedOffset || !scaleOffset) {
        throw tilepool::expertsError(unrepresentable);
    }
    const auto both = checkedAdd(request.packedBytes, request.scaleBytes);
    // The sum of packed offset and packed bytes cannot overflow, because the range check above
    // already bounded it. The joined range ends where the scale run ends, which was checked too.
    // With 4096 packed bytes at 0 and 256 scale bytes at 4096, one read fetches 4352 bytes.
    if (both && request.scaleOffsetInTile == request.packedOffsetInTile + request.packedBytes) {
        // The scale run follows the packed run in the file as in the entry: one read, so one trip to
        // the device rather than two in a row.
        v41experts::readExactly(descriptor, reference, *packedOffset, *both, destination, positionalRead);
    } else {
        // With the scale run at 8192 instead, the gap in the file is skipped, yet the scale bytes
        // still land at destination + 4096. The entry therefore has the same packed-then-scale
        // form in both cases.
        v41experts::readExactly(descriptor, reference, *packedOffset, request.packedBytes, destination, positionalRead);
        v41experts::readExactly(descriptor, reference, *scaleOffset, request.scaleBytes,
                                destination + request.packedBytes, positionalRead);
    }
    // No digest time is added here, as this branch computes no digest.
    if (timings) {
        timings->addHeaderNanoseconds(headerNanoseconds);
        timings->addPreadNanoseconds(MonotonicClock::nowNanoseconds() - parsed);
    }
}

}  // namespace corvane
