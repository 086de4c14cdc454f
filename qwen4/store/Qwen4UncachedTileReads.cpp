/*
 * Serves one expert read by checking the request against the file's parsed header, turning
 * tile-relative offsets into checked file offsets, and reading each range into the caller's
 * buffer. The public read looks up or opens the file, then calls the range reader once or twice,
 * and any failure after the lookup drops that open file from the map. The range reader picks a
 * transfer path and borrows an arena slot or bounce buffer when it needs one, handing it back
 * before it returns. Open files are held by shared pointer, so a thread still reading keeps its
 * descriptor after another thread has dropped the entry.
 */
#include "qwen4/store/Qwen4UncachedTileReads.hpp"

#include <algorithm>
#include <cstring>

#include "experts/tile-pool/TilePoolErrors.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

namespace {

// The file offset of `length` bytes at `offset` + `within`, when the whole range stays inside the
// signed 64-bit offsets a positional read takes.
std::optional<std::uint64_t> readableOffset(std::uint64_t offset, std::int64_t within, std::int64_t length) {
    // The unsigned casts below need this check first: a negative value would turn into a huge
    // positive one. Zero is accepted here, so callers that need a non-empty range test for it
    // themselves.
    if (within < 0 || length < 0) return std::nullopt;
    const auto start = checkedAdd(offset, static_cast<std::uint64_t>(within));
    // The end is exclusive. An offset of 1000 with `within` 200 and `length` 50 gives start 1200
    // and end 1250, and 1200 is returned.
    const auto end = start ? checkedAdd(*start, static_cast<std::uint64_t>(length)) : std::nullopt;
    if (!end || *end > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return start;
}

// Turns a transfer's outcome into an exception. The error number is tested before the byte count,
// so a failed read is reported by its cause and not as a short one.
void checkTransfer(const UncachedTransfer& result, const std::string& reference, std::uint64_t offset,
                   std::uint64_t wanted) {
    const PositionalTransfer& transfer = result.transfer;
    if (transfer.errorNumber != 0) throw StorageCoreError::posix("pread", reference, transfer.errorNumber);
    if (transfer.bytes < wanted) {
        // The error names the first byte that did not arrive and how many were still wanted; the
        // subtraction cannot wrap, because this branch has fewer bytes than wanted.
        throw StorageCoreError::shortTransfer("pread", reference, offset + transfer.bytes,
                                              static_cast<std::int64_t>(wanted - transfer.bytes), 0);
    }
}

}  // namespace

// Room in a slot for the partial direct-I/O blocks at either end of a range.
constexpr std::int64_t slotEdgeBytes = 2 * 16384;

Qwen4UncachedTileReads::Qwen4UncachedTileReads(ModelFileAccess::Opener open,
                                               std::shared_ptr<DeepSeekV41ExpertReadTimings> timings,
                                               std::int64_t slots, std::int64_t slotRangeBytes)
    : open_(std::move(open)), timings_(std::move(timings)) {
    // Without an arena the object still works: takeSlot then finds no slot and every read takes
    // one of the other paths. The same holds when the slot size overflows below.
    if (slots < 1 || slotRangeBytes < 1) return;
    const auto slotBytes = checkedAdd<std::int64_t>(slotRangeBytes, slotEdgeBytes);
    if (!slotBytes) return;
    arena_ = std::make_unique<ReadBufferArena>(slots, *slotBytes);
    // Pushed from high to low so that the back of the list, where slots are taken, starts at slot
    // 0.
    for (std::int64_t slot = slots - 1; slot >= 0; --slot) freeSlots_.push_back(slot);
}

// Returns the kept open file, or opens and parses it with the lock released, so a slow open does
// not hold up other threads. Nothing enters the map until the open, the header parse and the view
// have all succeeded.
std::shared_ptr<const Qwen4UncachedTileReads::Opened> Qwen4UncachedTileReads::opened(const std::string& reference) {
    {
        const std::lock_guard lock(lock_);
        const auto found = files_.find(reference);
        if (found != files_.end()) return found->second;
    }
    ModelFileAccess access;
    access.opener = open_;
    sequence_file_io::FileDescriptor file(access.open(reference));
    QuantizedTileContainer::Layout layout = QuantizedTileContainer::readDescriptorLayout(file.get(), reference);
    UncachedFile view = UncachedFile::overDescriptor(file.get(), reference);
    // The layout and the view are both taken from the descriptor before it is moved in. Members
    // are destroyed in reverse order, so the view goes before the descriptor it was made over.
    auto made = std::make_shared<const Opened>(Opened{std::move(file), std::move(view), std::move(layout)});
    const std::lock_guard lock(lock_);
    // A read on another thread may have opened it meanwhile; the first one kept is used.
    return files_.emplace(reference, std::move(made)).first->second;
}

// Erases the entry only if it is still the one the caller used. A newer one, opened by another
// thread after an earlier failure, stays.
void Qwen4UncachedTileReads::forget(const std::string& reference, const std::shared_ptr<const Opened>& which) {
    const std::lock_guard lock(lock_);
    const auto found = files_.find(reference);
    if (found != files_.end() && found->second == which) files_.erase(found);
}

void Qwen4UncachedTileReads::read(const DeepSeekV41ExpertTilePool::Request& request, bool verify,
                                  std::byte* destination, std::int64_t destinationBytes) {
    // A null destination counts as zero bytes, so it is refused for any entry that needs some.
    // This check comes before the file is opened and leaves a kept file in place.
    const std::optional<std::int64_t> needed = request.entryBytes(verify);
    const std::int64_t given = destination == nullptr ? 0 : destinationBytes;
    if (!needed || *needed != given) {
        throw tilepool::expertsError("expert pool: a read of " + (needed ? std::to_string(*needed) : std::string("?")) +
                                     " bytes was given a " + std::to_string(given) + "-byte buffer");
    }
    const std::string& reference = request.fileReference;
    const std::uint64_t started = timings_ ? MonotonicClock::nowNanoseconds() : 0;
    const std::shared_ptr<const Opened> file = opened(reference);
    const std::uint64_t parsed = timings_ ? MonotonicClock::nowNanoseconds() : 0;
    try {
        // The request's offsets were worked out for this stride; with another one they would point
        // into the wrong tile.
        if (file->layout.tileStride != request.tileStride) {
            throw tilepool::expertsError(reference + " no longer describes the tiles the manifest " +
                                         "was reconciled against");
        }
        const std::string unrepresentable = reference + " has an unrepresentable expert tile range";
        if (verify) {
            const auto offset = readableOffset(request.tileOffset, 0, request.tileStride);
            // A zero stride passes readableOffset, so it is ruled out separately.
            if (request.tileStride < 1 || !offset) throw tilepool::expertsError(unrepresentable);
            readRange(*file, reference, *offset, request.tileStride, destination);
            const std::uint64_t read = timings_ ? MonotonicClock::nowNanoseconds() : 0;
            // The digest covers the whole tile, which is why this branch reads the full stride and
            // not just the two runs.
            TileDigestPolicy::verifyTile(
                {reinterpret_cast<const std::uint8_t*>(destination), static_cast<std::size_t>(request.tileStride)},
                file->layout, request.key.tile);
            // Times are added only once the read has succeeded; a read that throws leaves the
            // timings untouched.
            if (timings_) {
                timings_->addHeaderNanoseconds(parsed - started);
                timings_->addPreadNanoseconds(read - parsed);
                timings_->addDigestNanoseconds(MonotonicClock::nowNanoseconds() - read);
            }
            return;
        }
        const auto packedOffset = readableOffset(request.tileOffset, request.packedOffsetInTile, request.packedBytes);
        const auto scaleOffset = readableOffset(request.tileOffset, request.scaleOffsetInTile, request.scaleBytes);
        if (request.packedBytes < 1 || request.scaleBytes < 1 || !packedOffset || !scaleOffset) {
            throw tilepool::expertsError(unrepresentable);
        }
        const auto both = checkedAdd(request.packedBytes, request.scaleBytes);
        // The plain addition cannot overflow: packedOffset exists only if the tile offset plus
        // both of these values fits in a signed 64-bit integer.
        if (both && request.scaleOffsetInTile == request.packedOffsetInTile + request.packedBytes) {
            // The scale run follows the packed run in the file as in the entry: one request.
            readRange(*file, reference, *packedOffset, *both, destination);
        } else {
            readRange(*file, reference, *packedOffset, request.packedBytes, destination);
            // The scales land right behind the packed bytes, the same layout that the single
            // request gives.
            readRange(*file, reference, *scaleOffset, request.scaleBytes, destination + request.packedBytes);
        }
        if (timings_) {
            timings_->addHeaderNanoseconds(parsed - started);
            timings_->addPreadNanoseconds(MonotonicClock::nowNanoseconds() - parsed);
        }
    } catch (...) {
        // Any failure gets here, a stride or digest mismatch included, so a file replaced on disk
        // is opened and parsed anew next time.
        forget(reference, file);
        throw;
    }
}

void Qwen4UncachedTileReads::readRange(const Opened& file, const std::string& reference, std::uint64_t offset,
                                       std::int64_t length, std::byte* destination) {
    const auto bytes = static_cast<std::uint64_t>(length);
    const UncachedFile& view = file.view;
    if (!view.hasDirectTwin()) {
        const UncachedTransfer result = view.read(destination, static_cast<std::size_t>(length), offset);
        checkTransfer(result, reference, offset, bytes);
        count(result.route, length);
        return;
    }
    // The blocks that cover the range.
    const DirectIOAlignment alignment = view.alignment();
    const std::uint64_t block = alignment.offset;
    // Rounds down to a block boundary. With 4096-byte blocks, offset 5000 and length 10000, start
    // is 4096, the end 15000 rounds up to 16384, and the cover is 12288 bytes.
    const std::uint64_t start = offset - offset % block;
    const auto end = checkedAdd(offset, bytes);
    // The outer remainder keeps an end that is already on a boundary from gaining a whole extra
    // block.
    const auto coverEnd = end ? checkedAdd(*end, (block - *end % block) % block) : std::nullopt;
    if (!coverEnd || *coverEnd - start > static_cast<std::uint64_t>(INT64_MAX)) {
        throw tilepool::expertsError(reference + " has an unrepresentable expert tile range");
    }
    const auto cover = static_cast<std::int64_t>(*coverEnd - start);
    const std::optional<std::int64_t> slot = takeSlot(cover);
    // Tried only without a slot; it needs the caller's own pointer, length and offset to suit
    // direct I/O, and it saves the copy.
    if (!slot && view.servesDirect(destination, static_cast<std::size_t>(length), offset)) {
        const UncachedTransfer result = view.read(destination, static_cast<std::size_t>(length), offset);
        checkTransfer(result, reference, offset, bytes);
        count(result.route, length);
        return;
    }
    std::unique_ptr<AlignedBuffer> bounce;
    if (!slot) bounce = takeBounce(cover, std::max<std::int64_t>(alignment.memory, systemPageSize()));
    std::byte* const buffer = slot ? arena_->slot(*slot) : bounce->pointer();
    const auto giveBack = [&] {
        if (slot) {
            giveSlot(*slot);
        } else {
            giveBounce(std::move(bounce));
        }
    };
    UncachedTransfer result = view.read(buffer, static_cast<std::size_t>(cover), start);
    // The cover may run past the end of the file; only the range itself must have been read.
    if (result.transfer.errorNumber == 0 && result.transfer.bytes >= *end - start)
        result.transfer.bytes = *coverEnd - start;
    // The buffer is handed back before the error leaves, otherwise each failed read would cost a
    // slot for good.
    try {
        checkTransfer(result, reference, start, static_cast<std::uint64_t>(cover));
    } catch (...) {
        giveBack();
        throw;
    }
    // The copy skips the leading part of the first block, 904 bytes in the example. It must come
    // before giveBack, after which another thread may overwrite the buffer.
    std::memcpy(destination, buffer + (offset - start), static_cast<std::size_t>(length));
    giveBack();
    // Counts the bytes asked for, without the padding of the cover.
    count(result.route, length);
}

std::optional<std::int64_t> Qwen4UncachedTileReads::takeSlot(std::int64_t bytes) {
    const std::lock_guard lock(lock_);
    // The size is tested against the slot's stride, so a cover too large for a slot leaves the
    // free list alone.
    if (!arena_ || bytes > arena_->slotStride() || freeSlots_.empty()) return std::nullopt;
    const std::int64_t slot = freeSlots_.back();
    freeSlots_.pop_back();
    return slot;
}

void Qwen4UncachedTileReads::giveSlot(std::int64_t slot) {
    const std::lock_guard lock(lock_);
    freeSlots_.push_back(slot);
}

// Needs no lock, since arena_ is set in the constructor and not changed afterwards.
std::int64_t Qwen4UncachedTileReads::arenaBytes() const { return arena_ ? arena_->mappedBytes() : 0; }

std::unique_ptr<AlignedBuffer> Qwen4UncachedTileReads::takeBounce(std::int64_t bytes, std::int64_t alignment) {
    {
        const std::lock_guard lock(lock_);
        for (auto it = bounces_.begin(); it != bounces_.end(); ++it) {
            // Takes the first kept buffer that is large enough and aligned strictly enough, not
            // the closest fit.
            if ((*it)->count() >= bytes && (*it)->alignment() >= alignment) {
                std::unique_ptr<AlignedBuffer> kept = std::move(*it);
                bounces_.erase(it);
                return kept;
            }
        }
    }
    // Allocated after the lock is released, so other readers do not wait for it.
    return std::make_unique<AlignedBuffer>(bytes, alignment);
}

void Qwen4UncachedTileReads::giveBounce(std::unique_ptr<AlignedBuffer> buffer) {
    const std::lock_guard lock(lock_);
    // With eight buffers already kept, this one is freed when the parameter goes out of scope.
    if (bounces_.size() < keptBounceBuffers) bounces_.push_back(std::move(buffer));
}

void Qwen4UncachedTileReads::count(UncachedRoute route, std::int64_t bytes) {
    const std::lock_guard lock(lock_);
    const auto amount = static_cast<std::uint64_t>(bytes);
    if (route == UncachedRoute::direct) {
        ++routes_.directRequests;
        // The byte totals stop at the maximum on overflow, so they never wrap back to a small
        // number.
        routes_.directBytes = checkedAdd(routes_.directBytes, amount).value_or(UINT64_MAX);
    } else {
        ++routes_.cacheDroppedRequests;
        routes_.cacheDroppedBytes = checkedAdd(routes_.cacheDroppedBytes, amount).value_or(UINT64_MAX);
    }
}

UncachedRouteCounts Qwen4UncachedTileReads::routes() const {
    const std::lock_guard lock(lock_);
    return routes_;
}

std::int64_t Qwen4UncachedTileReads::keptBounceBytes() const {
    const std::lock_guard lock(lock_);
    std::int64_t total = 0;
    // Buffers lent to a running read are out of the list and so not part of this sum.
    for (const auto& buffer : bounces_) total += buffer->count();
    return total;
}

}  // namespace corvane
