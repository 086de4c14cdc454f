#include "tensor/quantized/detail/TaskBlocks.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace tensor::detail {

namespace {

hwy::AlignedFreeUniquePtr<float[]> alignedFloats(size_t count) {
    hwy::AlignedFreeUniquePtr<float[]> values = hwy::AllocateAligned<float>(std::max<size_t>(count, 1));
    if (!values) throw std::bad_alloc();
    return values;
}

// A block's bytes as it was allocated (at least one float), saturating.
size_t blockBytes(size_t count) {
    const size_t floats = std::max<size_t>(count, 1);
    return floats > SIZE_MAX / sizeof(float) ? SIZE_MAX : floats * sizeof(float);
}

}  // namespace

TaskBlocks::Lease::Lease(TaskBlocks* owner, size_t count) : owner_(owner) {
    if (owner_ != nullptr) {
        block_ = owner_->take(count);
    } else {
        block_ = Block{alignedFloats(count), count};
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
    Block dropped;  // freed after the lock is let go
    bool keep = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The smallest that fits, so that blocks kept from a product with other needs are not
        // taken by a smaller need while a larger one maps a block of its own.
        auto fits = free_.end();
        for (auto b = free_.begin(); b != free_.end(); ++b) {
            if (b->count >= count && (fits == free_.end() || b->count < fits->count)) fits = b;
        }
        if (fits != free_.end()) {
            Block block = std::move(*fits);
            free_.erase(fits);
            return block;
        }
        // None fits: the largest goes, and a larger one takes its place.
        if (!free_.empty()) {
            const auto largest = std::max_element(free_.begin(), free_.end(),
                                                  [](const Block& a, const Block& b) { return a.count < b.count; });
            kept_ -= blockBytes(largest->count);
            dropped = std::move(*largest);
            free_.erase(largest);
        }
        // Blocks kept over products of other shapes are made in powers of two, so that the needs of
        // one product's tasks are met by the blocks of another's.
        const size_t made =
            keptLimit_ == SIZE_MAX || count > (SIZE_MAX >> 1) ? count : std::bit_ceil(std::max<size_t>(count, 1024));
        const size_t bytes = blockBytes(made);
        keep = bytes <= keptLimit_ && kept_ <= keptLimit_ - bytes;
        if (keep) {
            kept_ += bytes;
            count = made;
        }
    }
    try {
        return Block{alignedFloats(count), count, keep};
    } catch (...) {
        if (keep) {
            const std::lock_guard<std::mutex> lock(mutex_);
            kept_ -= blockBytes(count);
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
