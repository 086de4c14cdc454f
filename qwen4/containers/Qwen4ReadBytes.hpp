// The bytes of one container read before they become arrays: a deterministic item (one buffer
// per tensor) or an output-head window (one buffer for all its tiles). Until adopted it owns its
// buffers and frees them when released; adoption, at most once, hands them to the arrays. Also
// the read buffers themselves (16 KiB aligned, whole 16 KiB multiples) and the shared buffer of
// a head tile or window that several arrays release together.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/containers/Qwen4ReadCounter.hpp"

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

class Qwen4ReadBytes {
public:
    struct Allocation {
        void* buffer = nullptr;  // null once an array took it over
        std::optional<Qwen4Manifest::Tensor> tensor;
    };

    Qwen4ReadBytes(std::vector<Allocation> allocations, std::optional<std::pair<std::int64_t, std::int64_t>> headWindow,
                   Qwen4ReadCounter::Snapshot reads, std::int64_t byteCount);
    // Frees every buffer that no array took over.
    ~Qwen4ReadBytes();
    Qwen4ReadBytes(const Qwen4ReadBytes&) = delete;
    Qwen4ReadBytes& operator=(const Qwen4ReadBytes&) = delete;

    const std::optional<std::pair<std::int64_t, std::int64_t>>& headWindow() const { return headWindow_; }
    const Qwen4ReadCounter::Snapshot& reads() const { return reads_; }
    std::int64_t byteCount() const { return byteCount_; }
    std::size_t allocationCount() const { return allocations_.size(); }
    bool adopted() const;

    // Marks the item adopted and hands over its allocations; refuses a second adoption with
    // Qwen4Error (operatorInput) "read bytes adopted twice".
    std::vector<Allocation> takeForAdoption();

private:
    mutable std::mutex lock_;
    std::vector<Allocation> allocations_;
    std::optional<std::pair<std::int64_t, std::int64_t>> headWindow_;
    Qwen4ReadCounter::Snapshot reads_;
    std::int64_t byteCount_ = 0;
    bool adopted_ = false;
};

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
