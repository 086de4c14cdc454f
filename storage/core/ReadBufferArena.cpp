#include "storage/core/ReadBufferArena.hpp"

#include <algorithm>
#include <bit>
#include <fstream>
#include <string>

#include <sys/mman.h>

#include "storage/core/StorageCoreError.hpp"

namespace corvane {

std::int64_t transparentHugePageBytes() {
    static const std::int64_t bytes = [] {
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
        std::int64_t value = 0;
        return (in >> value) && value > 0 && std::has_single_bit(static_cast<std::uint64_t>(value))
                   ? value
                   : std::int64_t{2} << 20;
    }();
    return bytes;
}

void adviseHugePages(std::byte* base, std::int64_t count) {
    const auto huge = static_cast<std::uintptr_t>(transparentHugePageBytes());
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t first = (begin + huge - 1) / huge * huge;
    const std::uintptr_t last = (begin + static_cast<std::uintptr_t>(count)) / huge * huge;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace {

// `value` rounded up to a multiple of the power of two `unit`, or nothing when that overflows.
bool roundUp(std::int64_t value, std::int64_t unit, std::int64_t& rounded) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(value, unit - 1, &sum)) return false;
    rounded = sum / unit * unit;
    return true;
}

}  // namespace

AlignedBuffer ReadBufferArena::allocate(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment,
                                        std::int64_t& stride) {
    if (slotCount < 1 || slotBytes < 1) {
        throw StorageCoreError::invalidArgument("read buffer arena needs at least one slot of at least 1 byte, got " +
                                                std::to_string(slotCount) + " x " + std::to_string(slotBytes));
    }
    const std::int64_t slotAlignment = std::max(AlignedBuffer::effectiveAlignment(alignment), systemPageSize());
    const std::int64_t huge = transparentHugePageBytes();
    std::int64_t total = 0;
    if (!roundUp(slotBytes, slotAlignment, stride) || __builtin_mul_overflow(stride, slotCount, &total) ||
        !roundUp(total, huge, total)) {
        throw StorageCoreError::invalidArgument("read buffer arena of " + std::to_string(slotCount) + " x " +
                                                std::to_string(slotBytes) + " bytes cannot be addressed");
    }
    AlignedBuffer memory(total, std::max(slotAlignment, huge));
    adviseHugePages(memory.pointer(), memory.count());
    return memory;
}

ReadBufferArena::ReadBufferArena(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment)
    : slotCount_(slotCount), memory_(allocate(slotCount, slotBytes, alignment, stride_)) {}

}  // namespace corvane
