#include "tensor/quantized/detail/PreparedBlock.hpp"

#include <cstddef>
#include <new>

namespace tensor::detail {

float* PreparedBlock::take(int64_t count, int64_t rows) {
    floats_ = WorkingFloats();
    if (count < 0) throw std::bad_alloc();
    // Every block of a prompt's rows comes from the allocator; a few rows' from the heap.
    floats_ = WorkingFloats(static_cast<size_t>(count), rows < kAllocatorRows ? SIZE_MAX : 0);
    return floats_.data();
}

}  // namespace tensor::detail
