#include "tensor/quantized/ProductScratch.hpp"

#include <new>

#include "platform/numbers/CheckedMath.hpp"

namespace tensor {

float* ProductScratch::floats(int64_t count) {
    if (count < 0) throw std::bad_alloc();
    if (count <= capacity_) return block_.get();
    if (!corvane::checkedMultiply(static_cast<size_t>(count), sizeof(float))) throw std::bad_alloc();
    // The old block goes first, so the two are never held at once.
    release();
    block_ = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(count));
    capacity_ = count;
    return block_.get();
}

void ProductScratch::release() noexcept {
    block_.reset();
    capacity_ = 0;
}

}  // namespace tensor
