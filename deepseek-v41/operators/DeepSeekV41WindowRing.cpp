#include "deepseek-v41/operators/DeepSeekV41WindowRing.hpp"

#include <string>
#include <vector>

#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41AttentionForward {

namespace {

using tensor::array;

void checkRing(const array& ring, std::int64_t window, bool startOK) {
    if (window < 1 || !startOK || ring.ndim() < 1 || ring.shape(0) != window)
        throw DeepSeekV41Error::configuration("the window ring is " + v41ops::shapeText(ring) +
                                              " against a window of " + std::to_string(window));
}

// Rows [first, end) of a along axis 0.
array rowsOfWindowRing(const array& a, std::int64_t first, std::int64_t end) {
    tensor::Shape start(static_cast<std::size_t>(a.ndim()), 0);
    tensor::Shape stop = a.shape();
    start.front() = static_cast<int>(first);
    stop.front() = static_cast<int>(end);
    return tensor::slice(a, start, stop);
}

}  // namespace

array ringAfterPrefill(const array& ring, const array& rows, std::int64_t window) {
    using namespace tensor;
    checkRing(ring, window, true);
    const std::int64_t T = rows.shape(0);
    const array newRows = astype(rows, ring.dtype());
    if (T > window) {
        const array last = rowsOfWindowRing(newRows, T - window, T);
        const std::int64_t c = T % window;
        if (c == 0) return last;
        return concatenate({rowsOfWindowRing(last, window - c, window), rowsOfWindowRing(last, 0, window - c)}, 0);
    }
    if (T == window) return newRows;
    return concatenate({newRows, rowsOfWindowRing(ring, T, window)}, 0);
}

array ringAfterBlock(const array& ring, const array& rows, std::int64_t window, std::int64_t start) {
    using namespace tensor;
    checkRing(ring, window, start >= 1);
    const std::int64_t T = rows.shape(0);
    const std::int64_t last = start + T - 1;
    std::vector<std::int32_t> sources(static_cast<std::size_t>(window));
    for (std::int64_t k = 0; k < window; ++k) {
        const std::int64_t d = last - (((last - k) % window) + window) % window;
        sources[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(d >= start ? window + (d - start) : k);
    }
    const array all = concatenate({ring, astype(rows, ring.dtype())}, 0);
    return take(all, array(sources.data(), {static_cast<int>(window)}, int32), 0);
}

array replacingRow(const array& a, std::int64_t k, const array& row) {
    using namespace tensor;
    const std::int64_t n = a.shape(0);
    std::vector<array> parts;
    parts.reserve(static_cast<std::size_t>(n));
    const array replacement = astype(reshape(row, Shape(a.shape().begin() + 1, a.shape().end())), a.dtype());
    for (std::int64_t i = 0; i < n; ++i)
        parts.push_back(i == k ? replacement : squeeze(rowsOfWindowRing(a, i, i + 1), 0));
    return stack(parts, 0);
}

}  // namespace corvane::DeepSeekV41AttentionForward
