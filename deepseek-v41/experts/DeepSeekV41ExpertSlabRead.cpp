/*
 * Fills one slab slot from a tile container, by one of two paths. The unverified path reads one
 * expert's packed and scale runs directly into the destinations; the verified path reads a whole
 * tile into a temporary buffer, has its digest checked, then copies out the runs of all its
 * members. Both compare the file's tile stride with the placement's first and check their ranges
 * before reading tile bytes, so a misfit throws early. `fill` wraps `readSlot` in a closure that
 * owns what it needs and, when timings are given, brackets the read with a start and a finish
 * record.
 */
#include "deepseek-v41/experts/DeepSeekV41ExpertSlabRead.hpp"

#include <cstring>
#include <vector>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/UnitFiles.hpp"
#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane::DeepSeekV41ExpertSlabRead {

using v41::expertsError;

namespace {

DeepSeekV41Error unrepresentable(const std::string& reference) {
    return expertsError(reference + " has an unrepresentable expert tile range");
}

// [start, start + length) inside [0, limit).
bool inside(std::int64_t start, std::int64_t length, std::int64_t limit) {
    // An overflowing sum comes back empty and counts as outside. A run may end exactly at the
    // limit: start 4096 and length 4096 fit a limit of 8192.
    const auto end = checkedAdd(start, length);
    return start >= 0 && length >= 0 && end && *end <= limit;
}

// The file offset tileOffset + offsetInTile, when it and the run's end fit a signed 64-bit offset.
std::optional<std::uint64_t> runOffset(const DeepSeekV41ExpertPlacement& p, std::int64_t offsetInTile,
                                       std::int64_t length) {
    // `tileOffset` is unsigned, so it is compared with INT64_MAX before the cast, which could
    // otherwise turn a huge offset negative. A `length` below 1 is not refused here; `readSlot`
    // does that.
    if (p.tileOffset > static_cast<std::uint64_t>(INT64_MAX) || offsetInTile < 0) return std::nullopt;
    const auto start = checkedAdd(static_cast<std::int64_t>(p.tileOffset), offsetInTile);
    if (!start || !checkedAdd(*start, length)) return std::nullopt;
    return static_cast<std::uint64_t>(*start);
}

}  // namespace

std::int64_t readSlot(const ModelFileAccess& access, const DeepSeekV41ExpertSlabPool::Request& request, bool verifies,
                      std::int64_t members, std::byte* packedDestination, std::byte* scaleDestination,
                      const v41experts::PositionalRead& read) {
    const DeepSeekV41ExpertPlacement& p = request.placement;
    const std::string& reference = p.fileReference;
    const v41::UnitFile file(access, reference);
    const QuantizedTileContainer::Layout layout =
        QuantizedTileContainer::readDescriptorLayout(file.descriptor(), reference);
    // The placement's offsets count from tiles of this stride, so with another stride they would
    // point at the wrong bytes.
    if (layout.tileStride != p.tileStride) {
        throw expertsError(reference + " no longer describes the tiles the manifest was reconciled against");
    }
    // One expert's runs are only part of a tile, while the digest check takes the whole tile, so
    // this path does without it and ignores `members`.
    if (!verifies) {
        const auto packedAt = runOffset(p, p.packedOffsetInTile, p.packedBytes);
        const auto scaleAt = runOffset(p, p.scaleOffsetInTile, p.scaleBytes);
        // Both runs are checked before either is read, so a bad scale range leaves the packed
        // destination untouched.
        if (p.packedBytes < 1 || p.scaleBytes < 1 || !packedAt || !scaleAt) throw unrepresentable(reference);
        v41experts::readExactly(file.descriptor(), reference, *packedAt, p.packedBytes, packedDestination, read);
        v41experts::readExactly(file.descriptor(), reference, *scaleAt, p.scaleBytes, scaleDestination, read);
        return p.packedBytes + p.scaleBytes;
    }

    // The slot takes the runs of all members, so the sizes must match exactly. With 2 members and
    // 1000 packed bytes each, the container's geometry must give 2000 packed bytes per tile; a
    // smaller or larger tile is refused.
    const auto packedRun = checkedMultiply(members, p.packedBytes);
    const auto scaleRun = checkedMultiply(members, p.scaleBytes);
    if (!packedRun || !scaleRun || layout.geometry.packedBytesPerTile() != *packedRun ||
        layout.geometry.scaleBytesPerTile() != *scaleRun) {
        throw expertsError(reference + " holds a tile of other than " + std::to_string(members) +
                           " experts; a slab slot cannot hold it");
    }
    // This path reads the full stride, so the end of the whole tile has to fit a signed offset,
    // not just the ends of the runs. The lower bound also keeps the buffer size below from being
    // zero or negative.
    if (p.tileStride < 1 || p.tileOffset > static_cast<std::uint64_t>(INT64_MAX) ||
        !checkedAdd(static_cast<std::int64_t>(p.tileOffset), p.tileStride)) {
        throw unrepresentable(reference);
    }
    // The runs of every member of the tile, first member first, must lie inside the tile.
    const auto packedStart = checkedAdd(p.packedOffsetInTile, -checkedMultiply(p.half, p.packedBytes).value_or(0));
    // The placement gives the offset of its own expert, so stepping back `half` runs finds the
    // first member. With `half` 1, 1000 packed bytes and a packed offset of 1000, the tile's
    // packed run starts at 0.
    const auto scaleStart = checkedAdd(p.scaleOffsetInTile, -checkedMultiply(p.half, p.scaleBytes).value_or(0));
    if (!packedStart || !scaleStart || !inside(*packedStart, *packedRun, p.tileStride) ||
        !inside(*scaleStart, *scaleRun, p.tileStride)) {
        throw expertsError(reference + " places expert " + std::to_string(p.expert) +
                           "'s tile runs outside its tile of " + std::to_string(p.tileStride) + " bytes");
    }
    // The tile lands in its own buffer, so a throw from the read or the digest check leaves both
    // slab destinations as they were.
    std::vector<std::byte> tile(static_cast<std::size_t>(p.tileStride));
    v41experts::readExactly(file.descriptor(), reference, p.tileOffset, p.tileStride, tile.data(), read);
    TileDigestPolicy::verifyTile({reinterpret_cast<const std::uint8_t*>(tile.data()), tile.size()}, layout, p.tile);
    std::memcpy(packedDestination, tile.data() + *packedStart, static_cast<std::size_t>(*packedRun));
    std::memcpy(scaleDestination, tile.data() + *scaleStart, static_cast<std::size_t>(*scaleRun));
    // Counts what was read from the file, not what was copied: runs of 2000 and 128 bytes in a
    // stride of 4096 return 4096.
    return p.tileStride;
}

DeepSeekV41ExpertSlabPool::Fill fill(ModelFileAccess access, std::shared_ptr<DeepSeekV41ExpertReadTimings> timings,
                                     v41experts::PositionalRead read) {
    return [access = std::move(access), timings = std::move(timings), read = std::move(read)](
               const DeepSeekV41ExpertSlabPool::Request& request, bool verifies, std::int64_t members,
               std::byte* packedDestination, std::byte* scaleDestination, bool onDemand) -> std::int64_t {
        if (!timings) return readSlot(access, request, verifies, members, packedDestination, scaleDestination, read);
        timings->recordStartedRead();
        const std::uint64_t started = MonotonicClock::nowNanoseconds();
        std::int64_t bytes = 0;
        // The exception is held back so that the time and the finished read are recorded on
        // failure too; otherwise the started read would stay counted as in flight.
        std::exception_ptr failure;
        try {
            bytes = readSlot(access, request, verifies, members, packedDestination, scaleDestination, read);
        } catch (...) {
            failure = std::current_exception();
        }
        const std::uint64_t finished = MonotonicClock::nowNanoseconds();
        // The span covers all of `readSlot`, including the open, the header reread, the digest
        // check and the copies. The subtraction is unsigned, so a finish not later than the start
        // is recorded as 0 instead of wrapping.
        timings->addPreadNanoseconds(finished > started ? finished - started : 0);
        timings->recordFinishedRead(failure ? 0 : bytes, onDemand);
        if (failure) std::rethrow_exception(failure);
        return bytes;
    };
}

}  // namespace corvane::DeepSeekV41ExpertSlabRead
