// Float blocks the loop tasks of quantized products borrow and give back: the tasks of a call
// (and of the calls after it, when a caller's scratch keeps the blocks) reuse the few blocks its
// threads hold at once, instead of each task mapping (and faulting in) blocks of its own that a
// fixed heap mapping threshold gives back to the system when it ends. The blocks it keeps hold at
// most a stated number of bytes, leased or free; a lease past that gets a block of its own, freed
// when it goes. A block comes back unspecified. Shared by the pool's threads (a lock guards the
// free list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <hwy/aligned_allocator.h>

namespace tensor::detail {

class TaskBlocks {
    struct Block {
        hwy::AlignedFreeUniquePtr<float[]> values;
        size_t count = 0;
        bool kept = false;  // counted in the bytes kept, and given back to the free list
    };

public:
    // At least `count` floats (aligned as Highway's allocator aligns), given back to `owner` when
    // the lease goes; with no owner, a block of its own. Throws std::bad_alloc when the memory
    // cannot be had.
    class Lease {
    public:
        Lease(TaskBlocks* owner, size_t count);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        float* get() const { return block_.values.get(); }

    private:
        TaskBlocks* owner_;
        Block block_;
    };

    // Keeps blocks of up to `keptBytes` in all (leased or free).
    explicit TaskBlocks(size_t keptBytes = SIZE_MAX) : keptLimit_(keptBytes) {}
    TaskBlocks(const TaskBlocks&) = delete;
    TaskBlocks& operator=(const TaskBlocks&) = delete;

    // Bytes of the blocks kept now, leased or free; never above the limit.
    size_t keptBytes() const;

private:
    // The smallest free block of at least `count` floats, or a new one; a free block too small goes,
    // so the blocks never outnumber the leases held at once. With a limit stated, blocks are made a
    // power of two of floats (at least 1,024) and serve needs of that size only, free blocks go
    // (the largest first) to make room for a new one, and a new block is kept when it fits in the
    // limit beside the others.
    Block take(size_t count);
    void give(Block block) noexcept;

    const size_t keptLimit_;
    mutable std::mutex mutex_;
    std::vector<Block> free_;
    size_t kept_ = 0;
};

}  // namespace tensor::detail
