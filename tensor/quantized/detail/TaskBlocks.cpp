#include "tensor/quantized/detail/TaskBlocks.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace tensor::detail {

namespace {

hwy::AlignedFreeUniquePtr<float[]> alignedFloats(size_t count) {
    hwy::AlignedFreeUniquePtr<float[]> values = hwy::AllocateAligned<float>(std::max<size_t>(count, 1));
    if (!values) throw std::bad_alloc();
    return values;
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

TaskBlocks::Block TaskBlocks::take(size_t count) {
    Block dropped;  // freed after the lock is let go
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto fits =
            std::find_if(free_.begin(), free_.end(), [count](const Block& b) { return b.count >= count; });
        if (fits != free_.end()) {
            Block block = std::move(*fits);
            free_.erase(fits);
            return block;
        }
        // None fits: the largest goes, and a larger one takes its place.
        if (!free_.empty()) {
            const auto largest = std::max_element(free_.begin(), free_.end(),
                                                  [](const Block& a, const Block& b) { return a.count < b.count; });
            dropped = std::move(*largest);
            free_.erase(largest);
        }
    }
    return Block{alignedFloats(count), count};
}

void TaskBlocks::give(Block block) noexcept {
    if (!block.values) return;
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(block));
    } catch (...) {
        // No room to keep it: it goes now.
    }
}

}  // namespace tensor::detail
