// Float blocks the loop tasks of quantized products borrow and give back: the tasks of a call
// (and of the calls after it, when a caller's scratch keeps the blocks) reuse the few blocks its
// threads hold at once. The blocks it keeps hold at most a stated number of bytes, leased or free;
// a lease past that gets a block of its own, freed when it goes. A block that goes when its product
// ends (every block of a product's own TaskBlocks, a lease past the limit) and of 32 KiB or more
// comes from the array allocator, whose cache (priced by its limit) hands its pages to the next
// product instead of the heap mapping (or trimming) them and the system faulting them in afresh at
// every call; the blocks a scratch keeps from product to product are heap blocks. A block comes back unspecified. Shared by
// the pool's threads (a lock guards the free list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tensor/memory/WorkingFloats.hpp"

namespace tensor::detail {

class TaskBlocks {
    struct Block {
        WorkingFloats values;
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
        float* get() const { return block_.values.data(); }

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
