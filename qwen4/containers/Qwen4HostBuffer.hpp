// Host buffers for weights copied out of their reads (16 KiB aligned, whole 16 KiB multiples, each
// a mapping of its own), and the shared buffer of a head tile that several arrays release together.
#pragma once

#include <cstdint>
#include <mutex>

namespace corvane {

namespace Qwen4HostBuffer {
inline constexpr std::int64_t alignment = 16384;
// The largest byte count a buffer can be given (2^63 - 16385).
inline constexpr std::uint64_t largestCount = 9'223'372'036'854'759'423ull;
// A fresh buffer of max(16384, `count` raised to a multiple of 16384) bytes aligned to 16384.
// Throws Qwen4Error (artifact) above largestCount, StorageCoreError when memory runs out.
void* allocate(std::uint64_t count);
void release(void* buffer) noexcept;
}  // namespace Qwen4HostBuffer

// One buffer shared by several arrays: freed when the last hold is given back.
class Qwen4SharedAllocation {
public:
    Qwen4SharedAllocation(void* buffer, std::int64_t holds) : pointer_(buffer), holds_(holds) {}
    ~Qwen4SharedAllocation();
    Qwen4SharedAllocation(const Qwen4SharedAllocation&) = delete;
    Qwen4SharedAllocation& operator=(const Qwen4SharedAllocation&) = delete;

    // Gives back one hold; the last one frees the buffer (outside the lock).
    void release();
    // Gives back `count` holds at once.
    void release(std::int64_t count);
    std::int64_t holds() const;

private:
    mutable std::mutex lock_;
    void* pointer_ = nullptr;
    std::int64_t holds_ = 0;
};

}  // namespace corvane
