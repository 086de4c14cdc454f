/*
 * Turns a byte range of an open file into filled host memory, and recycles the page-aligned
 * buffers that receive it. readRange cuts the range into chunks and sends each through plain pread
 * or, with an uncached view, through readChunkUncached, which chooses between reading in place,
 * splitting off the edges and bouncing every block. Each route yields a byte count that is
 * contiguous from the start of the chunk, so readRange can resume at the first byte still absent.
 * slackedBuffer lays out a ReadBuffer to suit the in-place route; ReadBuffer draws its memory from
 * a ReadBufferPool and returns it through the callback made by release.
 */
#include "deepseek-v4/artifacts/UnitRangeReads.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/files/UncachedFile.hpp"
#include "storage/core/ReadBufferArena.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::deepseek_v4 {

namespace {

[[noreturn]] void refuseUnitRangeReads(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

}  // namespace

namespace {

// The step must not be zero. With a step of 4096, 5000 becomes 4096 and 8192 stays 8192.
std::uint64_t roundDown(std::uint64_t value, std::uint64_t step) { return value / step * step; }

bool aligned(const std::uint8_t* pointer, std::uint64_t step) {
    return reinterpret_cast<std::uintptr_t>(pointer) % step == 0;
}

// The outcome of one chunk: how many of its requested bytes arrived (from its start, contiguous)
// and the error that stopped it early, if any.
struct ChunkOutcome {
    std::int64_t bytes = 0;
    int error = 0;
};

// Reads whole blocks [first, first + span) into `into`, and reports how many bytes of the wanted
// range [want, want + count) arrived; `into` corresponds to file offset `first`.
ChunkOutcome readBlocks(const UncachedFile& view, std::uint8_t* into, std::uint64_t first, std::uint64_t span,
                        std::uint64_t want, std::int64_t count) {
    const UncachedTransfer transfer = view.read(into, static_cast<std::size_t>(span), first);
    const std::uint64_t end = first + transfer.transfer.bytes;
    ChunkOutcome outcome;
    // Bytes in front of the wanted range do not count, and the test keeps the unsigned subtraction
    // from wrapping. For blocks from 4096 and 10000 wanted bytes at 5000, a transfer of 8192 ends
    // at 12288 and yields 7288, while one of 500 ends at 4596 and yields 0. A transfer cut short
    // by a file end at 15000 still yields all 10000.
    if (end > want) {
        outcome.bytes =
            static_cast<std::int64_t>(std::min<std::uint64_t>(end - want, static_cast<std::uint64_t>(count)));
    }
    outcome.error = transfer.transfer.errorNumber;
    return outcome;
}

// An aligned scratch buffer for the blocks that cannot land in place, grown on demand.
struct BounceBuffer {
    HostBuffer memory;
    std::uint64_t bytes = 0;
    std::uint8_t* atLeast(std::uint64_t wanted) {
        // Growth replaces the memory without copying, so earlier pointers and contents are gone.
        // Users copy out of the scratch before they ask for it again.
        if (bytes < wanted) {
            memory = pageAlignedBuffer(wanted);
            bytes = wanted;
        }
        return memory.get();
    }
};

// One chunk through the uncached view. Every byte goes by direct I/O when the view has it: whole
// blocks straight into the destination where its phase and the writable bytes around it allow
// (bytes before it in the destination are rewritten with the same file bytes), else the aligned
// middle straight in and the partial edge blocks through the bounce buffer.
ChunkOutcome readChunkUncached(const UncachedFile& view, std::uint8_t* destination, std::uint64_t position,
                               std::int64_t count, std::uint64_t writableBefore, std::uint64_t writableAfter,
                               BounceBuffer& bounce) {
    const DirectIOAlignment alignment = view.alignment();
    const auto length = static_cast<std::uint64_t>(count);
    // Without both a direct twin and a known alignment, the exact range goes to the view as asked,
    // with no rounding to blocks.
    if (!view.hasDirectTwin() || !alignment.supported()) {
        const UncachedTransfer transfer = view.read(destination, static_cast<std::size_t>(length), position);
        return ChunkOutcome{static_cast<std::int64_t>(transfer.transfer.bytes), transfer.transfer.errorNumber};
    }
    const std::uint64_t block = alignment.offset;
    const std::uint64_t end = position + length;
    // With blocks of 4096, 10000 bytes at 5000 end at 15000: first is 4096, endDown 12288 and last
    // 16384, so the covering blocks overhang the range by 904 bytes in front and 1384 behind.
    const std::uint64_t first = roundDown(position, block);
    const std::uint64_t endDown = roundDown(end, block);
    const std::uint64_t last = endDown == end ? end : endDown + block;
    const std::uint64_t headOverhang = position - first;
    const std::uint64_t tailOverhang = last - end;
    // Whole blocks straight into place.
    if (headOverhang <= writableBefore && tailOverhang <= writableAfter &&
        aligned(destination - headOverhang, alignment.memory)) {
        return readBlocks(view, destination - headOverhang, first, last - first, position, count);
    }
    // The aligned middle straight in, the edges through the bounce buffer.
    const std::uint64_t middleStart = headOverhang == 0 ? position : first + block;
    // In the example above the middle runs from 8192 to 12288, which leaves 3192 bytes to the head
    // edge and 2712 to the tail. A range inside one block puts middleStart at or beyond middleEnd
    // and so falls through to the bounce loop.
    const std::uint64_t middleEnd = endDown;
    ChunkOutcome outcome;
    // Reads one block into the scratch, copies [from, to) out of it and adds the result to
    // outcome. False means that part of the range is absent and the caller has to stop.
    const auto edge = [&](std::uint64_t blockStart, std::uint64_t from, std::uint64_t to) {
        std::uint8_t* scratch = bounce.atLeast(block);
        const ChunkOutcome got =
            readBlocks(view, scratch, blockStart, block, from, static_cast<std::int64_t>(to - from));
        std::memcpy(destination + (from - position), scratch + (from - blockStart),
                    static_cast<std::size_t>(got.bytes));
        outcome.bytes += got.bytes;
        outcome.error = got.error;
        return got.bytes == static_cast<std::int64_t>(to - from);
    };
    if (middleEnd > middleStart && aligned(destination + (middleStart - position), alignment.memory)) {
        // Head, middle and tail go in file order. Going on after a short part would count bytes
        // that lie behind a gap.
        if (headOverhang != 0 && !edge(first, position, middleStart)) {
            return outcome;
        }
        const ChunkOutcome middle =
            readBlocks(view, destination + (middleStart - position), middleStart, middleEnd - middleStart, middleStart,
                       static_cast<std::int64_t>(middleEnd - middleStart));
        outcome.bytes += middle.bytes;
        outcome.error = middle.error;
        // A range that stops on a block boundary has no tail, so middleEnd equals end and the work
        // is done here.
        if (middle.bytes != static_cast<std::int64_t>(middleEnd - middleStart) || middleEnd == end) {
            return outcome;
        }
        (void)edge(middleEnd, middleEnd, end);
        return outcome;
    }
    // A misaligned destination: the covering blocks through the bounce buffer, a megabyte at a time.
    const std::uint64_t step = std::max<std::uint64_t>(block, roundDown(1u << 20, block));
    std::uint8_t* scratch = bounce.atLeast(std::min(step, last - first));
    for (std::uint64_t at = first; at < last; at += step) {
        const std::uint64_t span = std::min(step, last - at);
        // Clipping trims the overhang off the first and last steps; steps between them copy their
        // full span.
        const std::uint64_t from = std::max(at, position);
        const std::uint64_t to = std::min(at + span, end);
        const ChunkOutcome got = readBlocks(view, scratch, at, span, from, static_cast<std::int64_t>(to - from));
        std::memcpy(destination + (from - position), scratch + (from - at), static_cast<std::size_t>(got.bytes));
        outcome.bytes += got.bytes;
        outcome.error = got.error;
        if (got.bytes != static_cast<std::int64_t>(to - from)) {
            break;
        }
    }
    return outcome;
}

}  // namespace

void readRange(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
               std::uint8_t* destination, const std::function<void()>& checkCancellation,
               const RangeReadContext& context, DestinationSlack slack) {
    // Constructed before the range check, so a refused call is charged as well.
    const deepseekV4::ExclusiveCharge charge(context.phaseAccounting,
                                             DeepSeekV4PhaseAccounting::Phase::deterministicRead);
    if (length < 1 || offset < 0) {
        refuseUnitRangeReads(path + " has an unrepresentable read range");
    }
    // Holds a view opened for this call. It lives outside the branch because view points into it
    // for the whole loop.
    std::optional<UncachedFile> ownView;
    const UncachedFile* view = nullptr;
    if (context.uncached) {
        if (context.view != nullptr && context.view->descriptor() == descriptor) {
            view = context.view;
        } else {
            view = &ownView.emplace(UncachedFile::overDescriptor(descriptor, path));
        }
    }
    // An uncached view with a direct twin and a known alignment serves every byte by direct I/O.
    const bool direct = view != nullptr && view->hasDirectTwin() && view->alignment().supported();
    BounceBuffer bounce;
    std::int64_t done = 0;
    while (done < length) {
        // The callback returns nothing, so it can stop the read only by throwing.
        checkCancellation();
        // Compared by subtraction, since offset + done could itself overflow.
        if (offset > std::numeric_limits<off_t>::max() - done) {
            refuseUnitRangeReads(path + " read offset overflows off_t");
        }
        const std::int64_t position = offset + done;
        // A range of 10 MiB goes as chunks of 4, 4 and 2 MiB when each read is complete.
        const std::int64_t count = std::min(length - done, rangeReadChunkBytes);
        ssize_t got = 0;
        int error = 0;
        if (view != nullptr) {
            // Bytes of this range count as slack too: those before the chunk already hold the same
            // file contents, and those after it are filled by later chunks. Destination and
            // position advance together, so a destination that matches the file's block phase
            // keeps matching it.
            const ChunkOutcome outcome =
                readChunkUncached(*view, destination + done, static_cast<std::uint64_t>(position), count,
                                  slack.before + static_cast<std::uint64_t>(done),
                                  static_cast<std::uint64_t>(length - done - count) + slack.after, bounce);
            got = static_cast<ssize_t>(outcome.bytes);
            error = outcome.error;
            if (error != 0 && got > 0) {
                error = 0;  // bytes arrived before the failure: book them, the next chunk reports it
            }
            // A failure without bytes takes pread's form of -1, so both routes share the checks
            // below.
            if (error != 0) {
                got = -1;
            }
        } else {
            got = ::pread(descriptor, destination + done, static_cast<std::size_t>(count), position);
            error = got < 0 ? errno : 0;
        }
        if (got < 0) {
            // done has not moved, so the next turn asks for the same chunk again.
            if (error == EINTR) {
                continue;
            }
            throw StorageCoreError::posix("pread", path, error);
        }
        // The file ended before the range did. Without this throw the loop would repeat the same
        // read forever.
        if (got == 0) {
            throw StorageCoreError::shortTransfer("pread", path, static_cast<std::uint64_t>(position), count, 0);
        }
        // A short read advances by what arrived, and the next turn continues from there.
        done += got;
        if (context.readAccounting != nullptr) {
            context.readAccounting->recordDeterministicRead(static_cast<std::uint64_t>(got));
            // direct repeats the test readChunkUncached uses to choose block reads; the two have
            // to change together or bytes are booked to the wrong route.
            if (view != nullptr)
                context.readAccounting->recordDeterministicRoute(direct, static_cast<std::uint64_t>(got));
        }
    }
    checkCancellation();
}

std::uint64_t descriptorLength(int descriptor, const std::string& path) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw StorageCoreError::posix("fstat", path, errno);
    }
    if (status.st_size < 0) {
        refuseUnitRangeReads(path + " has a negative file length");
    }
    return static_cast<std::uint64_t>(status.st_size);
}

HostBuffer pageAlignedReadBuffer(std::uint64_t bytes) {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::size_t alignment = static_cast<std::size_t>(page > 0 ? page : 4096);
    // Leaves room for rounding the size up by as much as one alignment.
    if (bytes > std::numeric_limits<std::size_t>::max() - alignment) {
        throw std::bad_alloc();
    }
    // A request for 0 bytes still allocates, so the caller gets memory it can own.
    std::size_t size = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
    // A direct read into small pages reaches a virtualised disk in many small segments and costs
    // several times one into huge pages. Buffers of at least half a huge page therefore take whole,
    // aligned transparent huge pages, asked for before the first touch.
    const auto huge = static_cast<std::size_t>(std::max<std::int64_t>(transparentHugePageBytes(), 0));
    // With 2 MiB huge pages, a 1 MiB request takes 2 MiB and a 3 MiB request takes 4 MiB, while
    // smaller ones than 1 MiB keep the normal page alignment. A huge size of 0 fails the first
    // comparison, which also keeps the division below away from zero. The last comparison keeps
    // the rounding from overflowing.
    const bool wantsHugePages =
        huge > alignment && size >= huge / 2 && size <= std::numeric_limits<std::size_t>::max() - huge;
    if (wantsHugePages) {
        alignment = huge;
        size = (size + huge - 1) / huge * huge;
    }
    void* memory = nullptr;
    if (::posix_memalign(&memory, alignment, size) != 0) {
        throw std::bad_alloc();
    }
    // This is advice to the kernel: the buffer is usable whatever the result, so the result is
    // dropped.
    if (wantsHugePages) (void)::madvise(memory, size, MADV_HUGEPAGE);
    return HostBuffer(static_cast<std::uint8_t*>(memory));
}

HostBuffer pageAlignedBuffer(std::uint64_t bytes) {
    HostBuffer buffer = pageAlignedReadBuffer(bytes);
    std::memset(buffer.get(), 0, bytes == 0 ? 1 : static_cast<std::size_t>(bytes));
    return buffer;
}

namespace {

std::uint64_t pageBytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

// Frees the buffers on the lists. One that is still out is not tracked here; its release callback
// holds a reference to the pool, so the pool outlives it.
ReadBufferPool::~ReadBufferPool() {
    for (const auto& [bytes, buffers] : free_) {
        for (std::uint8_t* buffer : buffers) std::free(buffer);
    }
}

std::uint8_t* ReadBufferPool::take(std::uint64_t bytes) {
    const std::lock_guard lock(lock_);
    const auto found = free_.find(bytes);
    if (found == free_.end() || found->second.empty()) {
        return nullptr;
    }
    // Takes the buffer given back last. The caller owns it from here, and its bytes leave the kept
    // total.
    std::uint8_t* buffer = found->second.back();
    found->second.pop_back();
    kept_ -= bytes;
    return buffer;
}

void ReadBufferPool::give(std::uint8_t* buffer, std::uint64_t bytes) {
    {
        const std::lock_guard lock(lock_);
        // Testing bytes against the limit first keeps limit_ - bytes from wrapping. With a limit
        // of 64 MiB and 60 MiB kept, a 4 MiB buffer is kept and an 8 MiB one is freed.
        if (bytes <= limit_ && kept_ <= limit_ - bytes) {
            free_[bytes].push_back(buffer);
            kept_ += bytes;
            return;
        }
    }
    std::free(buffer);
}

std::uint64_t ReadBufferPool::keptBytes() const {
    const std::lock_guard lock(lock_);
    return kept_;
}

ReadBuffer::ReadBuffer(std::shared_ptr<ReadBufferPool> pool, std::uint64_t bytes) : pool_(std::move(pool)) {
    const std::uint64_t page = pageBytes();
    if (bytes > std::numeric_limits<std::uint64_t>::max() - page) {
        throw std::bad_alloc();
    }
    // Rounding makes nearby sizes share one pool list: with 4096-byte pages, 5000 and 8000 both
    // become 8192. A request for 0 bytes takes one page.
    bytes_ = std::max<std::uint64_t>(page, (bytes + page - 1) / page * page);
    if (pool_) {
        base_ = pool_->take(bytes_);
    }
    if (base_ == nullptr) {
        base_ = pageAlignedReadBuffer(bytes_).release();
    }
}

// A null base_ marks the source as empty, so its destructor gives nothing back and the memory
// keeps one owner.
ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : pool_(std::move(other.pool_)), base_(std::exchange(other.base_, nullptr)), bytes_(other.bytes_) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
        // The current memory goes back before pool_ is overwritten, because it belongs to the old
        // pool.
        if (base_ != nullptr) release()();
        pool_ = std::move(other.pool_);
        base_ = std::exchange(other.base_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

ReadBuffer::~ReadBuffer() {
    if (base_ != nullptr) release()();
}

// Empties this object at once, so its destructor does nothing afterwards. The pool callback
// carries bytes_, the rounded size, because that is the key take looks up.
std::function<void()> ReadBuffer::release() {
    std::uint8_t* base = std::exchange(base_, nullptr);
    if (!pool_) {
        return [base] { std::free(base); };
    }
    return [pool = std::move(pool_), base, bytes = bytes_] { pool->give(base, bytes); };
}

SlackedBuffer slackedBuffer(const std::shared_ptr<ReadBufferPool>& pool, std::uint64_t offset, std::uint64_t bytes) {
    const std::uint64_t page = pageBytes();
    const std::uint64_t phase = offset % page;
    // phase is below one page, so phase + bytes + page stays under bytes + 2 * page and cannot
    // wrap.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - 2 * page) {
        throw std::bad_alloc();
    }
    SlackedBuffer buffer;
    // With 4096-byte pages, 5000 bytes at offset 10000 have phase 1808: the request is 1808 + 5000
    // + 4096 = 10904 bytes, rounded to 12288, and data starts 1808 bytes in.
    buffer.base = ReadBuffer(pool, phase + bytes + page);
    buffer.data = buffer.base.get() + phase;
    buffer.slack = DestinationSlack{.before = phase, .after = page};
    return buffer;
}

}  // namespace corvane::deepseek_v4
