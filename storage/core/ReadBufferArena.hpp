// Memory for reads that bypass the page cache: equal, aligned slots carved from one allocation
// that is offered to transparent huge pages, so a large direct read lands in few physical
// segments (on virtualised disks this halves the cost of a 1 MiB read).
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

// Size of a transparent huge page (2 MiB on x86-64 and on 4 KiB-page arm64), read once.
std::int64_t transparentHugePageBytes();

// Asks for huge pages over the whole huge pages inside [base, base + count); the rest keeps small
// pages, so nothing outside the range is ever populated. Advice only: failures are ignored.
void adviseHugePages(std::byte* base, std::int64_t count);

class ReadBufferArena {
public:
    // `slotCount` slots of `slotBytes` each, every slot starting on a multiple of `alignment`
    // (raised to the page size). The allocation is rounded up to whole huge pages and aligned to
    // one. Throws StorageCoreError: invalidArgument for counts below 1 or a size that overflows,
    // posix when the allocation fails.
    ReadBufferArena(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment = systemPageSize());

    std::byte* slot(std::int64_t index) const noexcept { return memory_.pointer() + index * stride_; }
    std::int64_t slotCount() const noexcept { return slotCount_; }
    std::int64_t slotStride() const noexcept { return stride_; }

private:
    static AlignedBuffer allocate(std::int64_t slotCount, std::int64_t slotBytes, std::int64_t alignment,
                                  std::int64_t& stride);

    std::int64_t slotCount_ = 0;
    std::int64_t stride_ = 0;
    AlignedBuffer memory_;
};

}  // namespace corvane
