// Working memory a caller lends to a run of quantized products (the products of one prompt's
// layer, say), so that each product prepares its x rows, and its tasks take their running sums and
// decoded weights, in memory already paged in rather than in fresh blocks the system must fault in
// page by page. The x block grows to the largest product's need, the tasks' blocks number no more
// than one product's tasks hold at once; both are kept until the scratch is released or destroyed.
// Use from one thread at a time: one product at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace tensor {

namespace detail {
class TaskBlocks;
}  // namespace detail

class ProductScratch {
public:
    ProductScratch();
    ~ProductScratch();
    ProductScratch(ProductScratch&&) noexcept;
    ProductScratch& operator=(ProductScratch&&) noexcept;

    // At least `count` floats, their values unspecified; valid until the next call or release.
    // Throws std::bad_alloc when the byte count overflows or the memory cannot be had.
    float* floats(int64_t count);

    // The blocks a product's tasks borrow, kept from product to product until release.
    detail::TaskBlocks& taskBlocks();

    // Gives every block back.
    void release() noexcept;

    // Floats held now for x rows.
    int64_t capacity() const { return capacity_; }

private:
    std::unique_ptr<float[]> block_;
    int64_t capacity_ = 0;
    std::unique_ptr<detail::TaskBlocks> taskBlocks_;
};

}  // namespace tensor
