#include "tensor/quantized/detail/PreparedBlock.hpp"

#include <new>
#include <utility>

#include "platform/numbers/CheckedMath.hpp"

namespace tensor::detail {

PreparedBlock::PreparedBlock(PreparedBlock&& other) noexcept
    : buffer_(std::exchange(other.buffer_, {})), heap_(std::move(other.heap_)) {}

PreparedBlock& PreparedBlock::operator=(PreparedBlock&& other) noexcept {
    if (this != &other) {
        release();
        buffer_ = std::exchange(other.buffer_, {});
        heap_ = std::move(other.heap_);
    }
    return *this;
}

PreparedBlock::~PreparedBlock() { release(); }

void PreparedBlock::release() noexcept {
    if (buffer_) allocator::free(std::exchange(buffer_, {}));
    heap_.reset();
}

float* PreparedBlock::take(int64_t count, int64_t rows) {
    release();
    if (count < 0 || !corvane::checkedMultiply(static_cast<size_t>(count), sizeof(float))) throw std::bad_alloc();
    if (rows < kAllocatorRows) {
        heap_ = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(count));
        return heap_.get();
    }
    buffer_ = allocator::malloc_unplaced(static_cast<size_t>(count) * sizeof(float));
    return static_cast<float*>(buffer_.raw_ptr());
}

}  // namespace tensor::detail
