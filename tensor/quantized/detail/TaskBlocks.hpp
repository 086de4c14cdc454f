// Float blocks the loop tasks of one quantized product borrow and give back: the tasks of a call
// reuse the few blocks its threads hold at once, instead of each task mapping (and faulting in)
// blocks of its own that a fixed heap mapping threshold gives back to the system when it ends.
// A block comes back unspecified. Shared by the pool's threads (a lock guards the free list).
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <hwy/aligned_allocator.h>

namespace tensor::detail {

class TaskBlocks {
    struct Block {
        hwy::AlignedFreeUniquePtr<float[]> values;
        size_t count = 0;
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

    TaskBlocks() = default;
    TaskBlocks(const TaskBlocks&) = delete;
    TaskBlocks& operator=(const TaskBlocks&) = delete;

private:
    // A free block of at least `count` floats, or a new one; a free block too small goes, so the
    // blocks never outnumber the leases held at once.
    Block take(size_t count);
    void give(Block block) noexcept;

    std::mutex mutex_;
    std::vector<Block> free_;
};

}  // namespace tensor::detail
