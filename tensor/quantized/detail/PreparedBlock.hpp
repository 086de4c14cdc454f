// Memory for a product's prepared x rows when its caller lends no scratch. Many rows (a prompt)
// take a buffer of the array allocator, which goes back to its cache when the product ends, so the
// next product of that size finds its pages already in instead of faulting in a fresh mapping; a
// few rows (decoding) take a heap block, which the heap serves without faults.
#pragma once

#include <cstdint>

#include "tensor/memory/WorkingFloats.hpp"

namespace tensor::detail {

class PreparedBlock {
public:
    // Rows from which the block comes from the array allocator.
    static constexpr int64_t kAllocatorRows = 16;

    // At least `count` floats (unspecified values) for `rows` prepared rows, held until the block
    // goes or the next take. Throws std::bad_alloc when the byte count overflows, or the
    // allocator's error when the memory cannot be had.
    float* take(int64_t count, int64_t rows);

private:
    WorkingFloats floats_;
};

}  // namespace tensor::detail
