#include "tensor/quantized/detail/TaskBlocks.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace tensor::detail {

namespace {

// Blocks that go with their product come from the array allocator from 32 KiB on. The heap maps
// blocks of 128 KiB and more on their own (the threshold every program of the tensor library fixes
// at its start) and unmaps them when they are freed, and it gives the top of a thread's heap back
// to the system once 128 KiB lie free there, which blocks of tens of KiB freed together reach; the
// many smaller blocks of a call stay heap blocks, which the heap's per-thread arenas serve for less
// than the allocator's lock and cache.
constexpr size_t kAllocatorBytes = size_t{32} << 10;

// A block's bytes as it was allocated (at least one float), saturating.
size_t blockBytes(size_t count) {
    const size_t floats = std::max<size_t>(count, 1);
    return floats > SIZE_MAX / sizeof(float) ? SIZE_MAX : floats * sizeof(float);
}

// At least `count` floats (one at least), from the allocator when `shortLived` and of
// kAllocatorBytes or more.
WorkingFloats blockMemory(size_t count, bool shortLived) {
    return WorkingFloats(std::max<size_t>(count, 1), shortLived ? kAllocatorBytes : SIZE_MAX);
}

}  // namespace

TaskBlocks::Lease::Lease(TaskBlocks* owner, size_t count) : owner_(owner) {
    if (owner_ != nullptr) {
        block_ = owner_->take(count);
    } else {
        block_ = Block{blockMemory(count, true), count};
    }
}

TaskBlocks::Lease::~Lease() {
    if (owner_ != nullptr) owner_->give(std::move(block_));
}

size_t TaskBlocks::keptBytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

TaskBlocks::Block TaskBlocks::take(size_t count) {
    // Blocks kept under a limit, over products of other shapes, are made in powers of two and taken
    // by needs of their own size class only: a small need never holds a large block that a large
    // need must then map again, so the blocks settle to what each class's tasks hold at once.
    const bool classed = keptLimit_ != SIZE_MAX && count <= (SIZE_MAX >> 1);
    const size_t made = classed ? std::bit_ceil(std::max<size_t>(count, 1024)) : count;
    const size_t bytes = blockBytes(made);
    std::vector<Block> dropped;  // freed after the lock is let go
    bool keep = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Without a limit, the smallest that fits.
        auto fits = free_.end();
        for (auto b = free_.begin(); b != free_.end(); ++b) {
            const bool serves = classed ? b->count == made : b->count >= count;
            if (serves && (fits == free_.end() || b->count < fits->count)) fits = b;
        }
        if (fits != free_.end()) {
            Block block = std::move(*fits);
            free_.erase(fits);
            return block;
        }
        const auto fitsLimit = [&] { return bytes <= keptLimit_ && kept_ <= keptLimit_ - bytes; };
        // None serves: the largest free block goes, and a larger one takes its place (so the blocks
        // never outnumber the leases held at once); under a limit, free blocks go, the largest
        // first, until the new one fits in it.
        while (!free_.empty() && (!classed || (bytes <= keptLimit_ && !fitsLimit()))) {
            const auto largest = std::max_element(free_.begin(), free_.end(),
                                                  [](const Block& a, const Block& b) { return a.count < b.count; });
            dropped.push_back(std::move(*largest));
            kept_ -= blockBytes(dropped.back().count);
            free_.erase(largest);
            if (!classed) break;
        }
        keep = fitsLimit();
        if (keep) kept_ += bytes;
    }
    const size_t floats = keep ? made : count;
    // A block goes with its product unless a scratch keeps it for the products after.
    const bool shortLived = !classed || !keep;
    try {
        return Block{blockMemory(floats, shortLived), floats, keep};
    } catch (...) {
        if (keep) {
            const std::lock_guard<std::mutex> lock(mutex_);
            kept_ -= bytes;
        }
        throw;
    }
}

void TaskBlocks::give(Block block) noexcept {
    if (!block.values || !block.kept) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
        free_.push_back(std::move(block));
    } catch (...) {
        // No room to keep it: it goes now.
        kept_ -= blockBytes(block.count);
    }
}

}  // namespace tensor::detail
