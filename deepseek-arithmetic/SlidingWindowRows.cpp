/*
 * Cuts and joins blocks along axis 0 to replace a row or build a ring, and lists on the host which
 * positions or slots a token attends. Seeding and the decode row share one rule, slot = position
 * mod window, so both must change together.
 */
#include "deepseek-arithmetic/SlidingWindowRows.hpp"

#include <algorithm>

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

tensor::array rowRange(const tensor::array& rows, std::int64_t first, std::int64_t end) {
    tensor::Shape start(static_cast<std::size_t>(rows.ndim()), 0);
    tensor::Shape stop = rows.shape();
    start.front() = static_cast<int32_t>(first);
    stop.front() = static_cast<int32_t>(end);
    return tensor::slice(rows, start, stop);
}

tensor::array slidingWindowAppend(const tensor::array& rows, std::int64_t i, const tensor::array& newRows) {
    const std::int64_t count = rows.shape(0);
    std::vector<tensor::array> parts;
    if (i > 0) parts.push_back(rowRange(rows, 0, i));
    parts.push_back(newRows);
    if (i + 1 < count) parts.push_back(rowRange(rows, i + 1, count));
    // With a single old row at i = 0, newRows is the whole result and no concatenation is needed.
    return parts.size() == 1 ? parts.front() : tensor::concatenate(parts, 0);
}

tensor::array slidingWindowSeed(const tensor::array& rows, std::int64_t window) {
    const std::int64_t count = rows.shape(0);
    if (count < window) {
        tensor::Shape padShape = rows.shape();
        padShape.front() = static_cast<int32_t>(window - count);
        return tensor::concatenate({rows, tensor::zeros(padShape, rows.dtype())}, 0);
    }
    return ringOfLastRows(rows, window);
}

tensor::array ringOfLastRows(const tensor::array& rows, std::int64_t window) {
    const std::int64_t count = rows.shape(0);
    const tensor::array last = rowRange(rows, count - window, count);
    const std::int64_t k = count % window;
    if (k == 0) return last;
    // With 10 rows and window 4, last holds positions 6, 7, 8, 9 and k = 2; the ring becomes 8, 9,
    // 6, 7, so position 8 sits in slot 0.
    return tensor::concatenate({rowRange(last, window - k, window), rowRange(last, 0, window - k)}, 0);
}

std::vector<std::vector<std::int64_t>> slidingWindowPromptRows(std::int64_t window, std::int64_t length) {
    const std::int64_t width = std::min(window, length);
    std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(length));
    for (std::int64_t t = 0; t < length; ++t) {
        auto& row = rows[static_cast<std::size_t>(t)];
        row.reserve(static_cast<std::size_t>(width));
        const std::int64_t first = std::max<std::int64_t>(0, t - window + 1);
        // With window 3 and length 5, token 1 gets 0, 1, -1 and token 4 gets 2, 3, 4.
        for (std::int64_t j = 0; j < width; ++j) row.push_back(first + j > t ? -1 : first + j);
    }
    return rows;
}

std::vector<std::int64_t> slidingWindowRingRow(std::int64_t window, std::int64_t position, bool unwrittenFirst) {
    std::vector<std::int64_t> row;
    row.reserve(static_cast<std::size_t>(window));
    if (position < window - 1) {
        // Window 4 at position 1 gives -1, -1, 0, 1 with unwrittenFirst; otherwise the resize
        // below pads it to 0, 1, -1, -1.
        if (unwrittenFirst) row.assign(static_cast<std::size_t>(window - 1 - position), -1);
        for (std::int64_t slot = 0; slot <= position; ++slot) row.push_back(slot);
        row.resize(static_cast<std::size_t>(window), -1);
        return row;
    }
    // The slot after the newest holds the oldest position: window 4 at position 5 has newest = 1
    // and gives 2, 3, 0, 1.
    const std::int64_t newest = position % window;
    for (std::int64_t slot = newest + 1; slot < window; ++slot) row.push_back(slot);
    for (std::int64_t slot = 0; slot <= newest; ++slot) row.push_back(slot);
    return row;
}

}  // namespace corvane
