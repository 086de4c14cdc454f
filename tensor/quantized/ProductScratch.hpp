// Working memory a caller lends to a run of quantized products (the products of one prompt's
// layer, say), so that each product prepares its x rows in memory already paged in rather than in
// a fresh block the system must fault in page by page. The block grows to the largest product's
// need and is kept until the scratch is released or destroyed. A caller that states a number of
// bytes for them also has the products' tasks take their running sums, decoded weights and scales
// from blocks the scratch keeps from product to product (over releases of the x rows' block too),
// up to those bytes, until it states another number (what a task needs past them it maps for
// itself, as without a scratch). Use from one thread at a time: one product at a time.
#pragma once

#include <cstddef>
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

    // The most bytes the tasks' blocks kept here hold at once, from the next product on (0, the
    // default: none are kept). Gives back the blocks kept so far.
    void keepTaskBlocks(std::size_t bytes);
    // The blocks the products' tasks borrow; null when none are kept.
    detail::TaskBlocks* taskBlocks();
    // Bytes the tasks' blocks hold now.
    std::size_t taskBlockBytes() const;

    // Gives the x rows' block back (the tasks' blocks stay until keepTaskBlocks is called).
    void release() noexcept;

    // Floats held now for x rows.
    int64_t capacity() const { return capacity_; }

private:
    std::unique_ptr<float[]> block_;
    int64_t capacity_ = 0;
    std::size_t taskBlockLimit_ = 0;
    std::unique_ptr<detail::TaskBlocks> taskBlocks_;
};

}  // namespace tensor
