// The positional reads every V4 unit makes of its payload files: a byte range read in chunks of at
// most 4 MiB with the caller's cancellation test before each chunk and once after the last, each
// successful chunk booked as a deterministic read; and the host buffers those reads fill.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

class UncachedFile;
class DeepSeekV4ReadAccounting;
class DeepSeekV4PhaseAccounting;

namespace deepseek_v4 {

inline constexpr std::int64_t rangeReadChunkBytes = 4 << 20;

struct RangeReadContext {
    DeepSeekV4ReadAccounting* readAccounting = nullptr;
    DeepSeekV4PhaseAccounting* phaseAccounting = nullptr;
    // Reads go through an uncached view of the descriptor: direct I/O of the aligned blocks that
    // cover the range where the file system offers it, else the range is dropped from the page cache
    // after the read.
    bool uncached = false;
    // A view already opened over the very descriptor being read (kept for the reads of a pass);
    // absent, or over another descriptor, and readRange opens one for the call.
    const UncachedFile* view = nullptr;
};

// Bytes the caller lets an uncached read overwrite just before and just after the destination, so
// that a range that starts or ends inside a direct-I/O block can be read as whole blocks straight
// into place (see slackedBuffer).
struct DestinationSlack {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// Reads `length` bytes at `offset` into `destination`. Refusals are DeepSeekV4Error (artifact):
// "<path> has an unrepresentable read range" for a length below 1 or a negative offset, "<path> read
// offset overflows off_t"; pread failures are StorageCoreError (posix, EINTR retried after a new
// cancellation test; shortTransfer for a read of 0 bytes). The call's time, less the GPU time booked
// meanwhile, goes to the deterministicRead bracket, also on failure.
//
// Uncached reads fetch the aligned blocks that cover each chunk: straight into `destination` when
// it sits at the file offset's phase within a block and the slack covers the overhang, else the
// aligned middle goes straight in and the partial edge blocks through a small aligned bounce
// buffer. Only the requested bytes are booked.
void readRange(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
               std::uint8_t* destination, const std::function<void()>& checkCancellation,
               const RangeReadContext& context, DestinationSlack slack = {});

// The file's length by fstat: StorageCoreError (posix, "fstat") on failure, DeepSeekV4Error
// "<path> has a negative file length" for a negative one.
std::uint64_t descriptorLength(int descriptor, const std::string& path);

// A zero-filled host buffer aligned to the page size, freed with free().
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HostBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;
HostBuffer pageAlignedBuffer(std::uint64_t bytes);
// The same without the zero fill, for a read destination (the read fills it or throws).
HostBuffer pageAlignedReadBuffer(std::uint64_t bytes);

// Page-aligned read buffers recycled between loads. A buffer handed back (when the array or weights
// that adopted it are released) is kept for the next read of the same size, up to a cap on the
// bytes kept, so that reads land in memory that is already mapped: a fresh buffer's pages each cost
// a fault at first touch, which on virtual machines costs as much as the read. Units of one model
// share one pool; safe to use from several threads (the lock is held only for the free lists).
class ReadBufferPool {
public:
    static constexpr std::uint64_t defaultKeptBytes = 64u << 20;
    explicit ReadBufferPool(std::uint64_t keptBytesLimit = defaultKeptBytes) : limit_(keptBytesLimit) {}
    ~ReadBufferPool();
    ReadBufferPool(const ReadBufferPool&) = delete;
    ReadBufferPool& operator=(const ReadBufferPool&) = delete;

    // A kept buffer of exactly `bytes` bytes (a whole number of pages), or null.
    std::uint8_t* take(std::uint64_t bytes);
    // Keeps the buffer, or frees it when the cap would be passed.
    void give(std::uint8_t* buffer, std::uint64_t bytes);
    std::uint64_t keptBytes() const;

private:
    const std::uint64_t limit_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, std::vector<std::uint8_t*>> free_;
    std::uint64_t kept_ = 0;
};

// A page-aligned read destination, not zero-filled, from the pool when one is given (its size
// rounded up to whole pages) and given back to it when dropped.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(std::shared_ptr<ReadBufferPool> pool, std::uint64_t bytes);
    ReadBuffer(ReadBuffer&& other) noexcept;
    ReadBuffer& operator=(ReadBuffer&& other) noexcept;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer();

    std::uint8_t* get() const { return base_; }
    // Hands the memory to a new owner: the callback gives it back (or frees it) and must run once.
    std::function<void()> release();

private:
    std::shared_ptr<ReadBufferPool> pool_;
    std::uint8_t* base_ = nullptr;
    std::uint64_t bytes_ = 0;
};

// A page-aligned buffer for `bytes` bytes read from file offset `offset`, whose data start sits at
// the offset's phase within a page, with a page of slack on either side: readRange can then read
// whole direct-I/O blocks straight into it. `data` is the destination; `base` owns the memory. Not
// zero-filled: the read fills `data` or throws.
struct SlackedBuffer {
    ReadBuffer base;
    std::uint8_t* data = nullptr;
    DestinationSlack slack;
};
SlackedBuffer slackedBuffer(const std::shared_ptr<ReadBufferPool>& pool, std::uint64_t offset, std::uint64_t bytes);

}  // namespace deepseek_v4
}  // namespace corvane
