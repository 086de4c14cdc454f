// Memory for a product's prepared x rows when its caller lends no scratch. Many rows (a prompt)
// take a buffer of the array allocator, which goes back to its cache when the product ends, so the
// next product of that size finds its pages already in instead of faulting in a fresh mapping; a
// few rows (decoding) take a heap block, which the heap serves without faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tensor/memory/Allocator.hpp"

namespace tensor::detail {

class PreparedBlock {
public:
    // Rows from which the block comes from the array allocator.
    static constexpr int64_t kAllocatorRows = 16;

    PreparedBlock() = default;
    PreparedBlock(PreparedBlock&& other) noexcept;
    PreparedBlock& operator=(PreparedBlock&& other) noexcept;
    PreparedBlock(const PreparedBlock&) = delete;
    PreparedBlock& operator=(const PreparedBlock&) = delete;
    ~PreparedBlock();

    // At least `count` floats (unspecified values) for `rows` prepared rows, held until the block
    // goes. Throws std::bad_alloc when the byte count overflows, or the allocator's error when the
    // memory cannot be had.
    float* take(int64_t count, int64_t rows);

private:
    void release() noexcept;

    allocator::Buffer buffer_;
    std::unique_ptr<float[]> heap_;
};

}  // namespace tensor::detail
