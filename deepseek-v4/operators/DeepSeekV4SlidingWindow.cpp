/*
 * Builds new row blocks from slices and concatenations along the first axis, leaving the input
 * arrays as they were.
 */
#include "deepseek-v4/operators/DeepSeekV4SlidingWindow.hpp"

#include <vector>

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

// Narrows the first axis to first ..< end and keeps the other axes whole.
tensor::array rowRange(const tensor::array& rows, std::int64_t first, std::int64_t end) {
    tensor::Shape start(static_cast<std::size_t>(rows.ndim()), 0);
    tensor::Shape stop = rows.shape();
    start.front() = static_cast<int32_t>(first);
    stop.front() = static_cast<int32_t>(end);
    return tensor::slice(rows, start, stop);
}

}  // namespace

tensor::array slidingWindowAppend(const tensor::array& rows, std::int64_t i, const tensor::array& newRows) {
    const std::int64_t count = rows.shape(0);
    std::vector<tensor::array> parts;
    // Empty ranges at either edge are left out; when the block has a single row, newRows is
    // returned as it is.
    if (i > 0) parts.push_back(rowRange(rows, 0, i));
    parts.push_back(newRows);
    if (i + 1 < count) parts.push_back(rowRange(rows, i + 1, count));
    return parts.size() == 1 ? parts.front() : tensor::concatenate(parts, 0);
}

tensor::array slidingWindowSeed(const tensor::array& rows, std::int64_t window) {
    const std::int64_t count = rows.shape(0);
    if (count < window) {
        tensor::Shape padShape = rows.shape();
        padShape.front() = static_cast<int32_t>(window - count);
        return tensor::concatenate({rows, tensor::zeros(padShape, rows.dtype())}, 0);
    }
    const tensor::array last = rowRange(rows, count - window, count);
    // Position count − window belongs in slot k, so the last k rows move to the front. With 5 rows
    // and window 3, rows 2, 3, 4 are held, k is 2, and the ring becomes 3, 4, 2.
    const std::int64_t k = count % window;
    if (k == 0) return last;
    return tensor::concatenate({rowRange(last, window - k, window), rowRange(last, 0, window - k)}, 0);
}

}  // namespace corvane
