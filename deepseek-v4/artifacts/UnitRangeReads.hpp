// The positional reads every V4 unit makes of its payload files: a byte range read in chunks of at
// most 4 MiB with the caller's cancellation test before each chunk and once after the last, each
// successful chunk booked as a deterministic read; and the host buffers those reads fill.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace corvane {

class DeepSeekV4ReadAccounting;
class DeepSeekV4PhaseAccounting;

namespace deepseek_v4 {

struct RangeReadContext {
    DeepSeekV4ReadAccounting* readAccounting = nullptr;
    DeepSeekV4PhaseAccounting* phaseAccounting = nullptr;
    // Reads go through an uncached view of the descriptor (direct I/O where the range allows it,
    // else the range is dropped from the page cache after the read).
    bool uncached = false;
};

inline constexpr std::int64_t rangeReadChunkBytes = 4 << 20;

// Reads `length` bytes at `offset` into `destination`. Refusals are DeepSeekV4Error (artifact):
// "<path> has an unrepresentable read range" for a length below 1 or a negative offset, "<path> read
// offset overflows off_t"; pread failures are StorageCoreError (posix, EINTR retried after a new
// cancellation test; shortTransfer for a read of 0 bytes). The call's time, less the GPU time booked
// meanwhile, goes to the deterministicRead bracket, also on failure.
void readRange(int descriptor, const std::string& path, std::int64_t offset, std::int64_t length,
               std::uint8_t* destination, const std::function<void()>& checkCancellation,
               const RangeReadContext& context);

// The file's length by fstat: StorageCoreError (posix, "fstat") on failure, DeepSeekV4Error
// "<path> has a negative file length" for a negative one.
std::uint64_t descriptorLength(int descriptor, const std::string& path);

// A zero-filled host buffer aligned to the page size, freed with free().
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HostBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;
HostBuffer pageAlignedBuffer(std::uint64_t bytes);

}  // namespace deepseek_v4
}  // namespace corvane
