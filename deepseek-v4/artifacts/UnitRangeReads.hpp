// The positional reads every V4 unit makes of its payload files: a byte range read in chunks of at
// most 4 MiB with the caller's cancellation test before each chunk and once after the last, each
// successful chunk booked as a deterministic read; and the host buffers those reads fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace corvane {

class UncachedFile;
class ReadBufferArena;
class DeepSeekV4ReadAccounting;
class DeepSeekV4PhaseAccounting;

namespace deepseek_v4 {

inline constexpr std::int64_t rangeReadChunkBytes = 4 << 20;

// Where uncached reads land before they are copied to their destination: one buffer backed by huge
// pages where the kernel has them (a direct read into small pages costs several times more on
// virtualised disks), big enough for a whole chunk and its partial edge blocks. A read claims it
// without waiting; a read that finds it claimed reads straight into its destination instead.
class ReadStaging {
public:
    static constexpr std::uint64_t stagingBytes = rangeReadChunkBytes + (64 << 10);

    ReadStaging();
    ~ReadStaging();
    ReadStaging(const ReadStaging&) = delete;
    ReadStaging& operator=(const ReadStaging&) = delete;

    // The buffer for this caller until release(), or null when another read holds it.
    std::uint8_t* tryClaim();
    void release();
    std::uint64_t bytes() const { return stagingBytes; }

private:
    std::unique_ptr<ReadBufferArena> arena_;
    std::atomic<bool> claimed_{false};
};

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
    // Used by uncached reads when given and free.
    ReadStaging* staging = nullptr;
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
// Uncached reads fetch the aligned blocks that cover each chunk: into the staging buffer and then
// copied, when the context has one that is free; else straight into `destination` when it sits at
// the file offset's phase within a block and the slack covers the overhang; else the aligned middle
// goes straight in and the partial edge blocks through a small aligned bounce buffer. Only the
// requested bytes are booked.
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

// A page-aligned buffer for `bytes` bytes read from file offset `offset`, whose data start sits at
// the offset's phase within a page, with a page of slack on either side: readRange can then read
// whole direct-I/O blocks straight into it. `data` is the destination; `base` owns the memory. Not
// zero-filled: the read fills `data` or throws.
struct SlackedBuffer {
    HostBuffer base;
    std::uint8_t* data = nullptr;
    DestinationSlack slack;
};
SlackedBuffer slackedBuffer(std::uint64_t offset, std::uint64_t bytes);

}  // namespace deepseek_v4
}  // namespace corvane
