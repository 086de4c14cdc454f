/*
 * Builds the next window ring from the old one and the rows of a pass, casting the new rows to the
 * ring's dtype so that it carries over. Position p has to land in slot p mod W, because the index
 * rows find it there.
 */
#include "deepseek-v41/operators/DeepSeekV41WindowRing.hpp"

#include <string>
#include <vector>

#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41AttentionForward {

namespace {

using tensor::array;

void checkRing(const array& ring, std::int64_t window, bool startOK) {
    // The rank is tested before shape(0), so a zero-dimensional ring is refused rather than read.
    if (window < 1 || !startOK || ring.ndim() < 1 || ring.shape(0) != window)
        throw DeepSeekV41Error::configuration("the window ring is " + v41ops::shapeText(ring) +
                                              " against a window of " + std::to_string(window));
}

}  // namespace

array ringAfterPrefill(const array& ring, const array& rows, std::int64_t window) {
    using namespace tensor;
    checkRing(ring, window, true);
    const std::int64_t T = rows.shape(0);
    const array newRows = astype(rows, ring.dtype());
    if (T > window) return ringOfLastRows(newRows, window);
    if (T == window) return newRows;
    // Below W a position is its own slot, so the new rows come first and slots T to W − 1 keep the
    // old ones.
    return concatenate({newRows, rowRange(ring, T, window)}, 0);
}

array ringAfterBlock(const array& ring, const array& rows, std::int64_t window, std::int64_t start) {
    using namespace tensor;
    checkRing(ring, window, start >= 1);
    const std::int64_t T = rows.shape(0);
    const std::int64_t last = start + T - 1;
    std::vector<std::int32_t> sources(static_cast<std::size_t>(window));
    for (std::int64_t k = 0; k < window; ++k) {
        // d is the latest position up to last in slot k. With W = 4, start = 6 and T = 3, last is
        // 8 and slots 0 to 3 hold positions 8, 5, 6, 7, so sources is [6, 1, 4, 5].
        const std::int64_t d = last - (((last - k) % window) + window) % window;
        sources[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(d >= start ? window + (d - start) : k);
    }
    const array all = concatenate({ring, astype(rows, ring.dtype())}, 0);
    return take(all, array(sources.data(), {static_cast<int>(window)}, int32), 0);
}

array replacingRow(const array& a, std::int64_t k, const array& row) {
    using namespace tensor;
    Shape one = a.shape();
    one.front() = 1;
    return slidingWindowAppend(a, k, astype(reshape(row, one), a.dtype()));
}

}  // namespace corvane::DeepSeekV41AttentionForward
