// Host buffers for weights copied out of their reads (16 KiB aligned, whole 16 KiB multiples, each
// a mapping of its own).
#pragma once

#include <cstdint>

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

}  // namespace corvane
