/*
 * Lends out one growing float block and, once a byte limit is set, a separately owned set of task
 * blocks. The two have independent lifetimes, so releasing the first leaves the second alone.
 */
#include "tensor/quantized/ProductScratch.hpp"

#include <new>

#include "platform/numbers/CheckedMath.hpp"
#include "tensor/quantized/detail/TaskBlocks.hpp"

namespace tensor {

ProductScratch::ProductScratch() = default;
ProductScratch::~ProductScratch() = default;
ProductScratch::ProductScratch(ProductScratch&&) noexcept = default;
ProductScratch& ProductScratch::operator=(ProductScratch&&) noexcept = default;

float* ProductScratch::floats(int64_t count) {
    if (count < 0) throw std::bad_alloc();
    // A smaller request reuses the larger block; a count of 0 before any allocation returns null.
    if (count <= capacity_) return block_.get();
    if (!corvane::checkedMultiply(static_cast<size_t>(count), sizeof(float))) throw std::bad_alloc();
    // The old block goes first, so the two are never held at once.
    block_.reset();
    // Cleared before allocating, so that if the allocation throws, a later call does not take the
    // null block for one of the old size.
    capacity_ = 0;
    block_ = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(count));
    capacity_ = count;
    return block_.get();
}

void ProductScratch::keepTaskBlocks(std::size_t bytes) {
    taskBlocks_.reset();
    taskBlockLimit_ = bytes;
}

detail::TaskBlocks* ProductScratch::taskBlocks() {
    if (taskBlockLimit_ == 0) return nullptr;
    // Built on first use with the current limit, which is why keepTaskBlocks drops the old object.
    if (!taskBlocks_) taskBlocks_ = std::make_unique<detail::TaskBlocks>(taskBlockLimit_);
    return taskBlocks_.get();
}

std::size_t ProductScratch::taskBlockBytes() const { return taskBlocks_ ? taskBlocks_->keptBytes() : 0; }

void ProductScratch::release() noexcept {
    block_.reset();
    capacity_ = 0;
}

}  // namespace tensor
