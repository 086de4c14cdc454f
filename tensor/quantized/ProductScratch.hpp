// Working memory a caller lends to a run of quantized products (the products of one prompt's
// layer, say), so that each product prepares its x rows in memory already paged in rather than in
// a fresh block the system must fault in page by page. The block grows to the largest product's
// need and is kept until the scratch is released or destroyed. Use from one thread at a time:
// one product at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace tensor {

class ProductScratch {
public:
    // At least `count` floats, their values unspecified; valid until the next call or release.
    // Throws std::bad_alloc when the byte count overflows or the memory cannot be had.
    float* floats(int64_t count);

    // Gives the block back.
    void release() noexcept;

    // Floats held now.
    int64_t capacity() const { return capacity_; }

private:
    std::unique_ptr<float[]> block_;
    int64_t capacity_ = 0;
};

}  // namespace tensor
