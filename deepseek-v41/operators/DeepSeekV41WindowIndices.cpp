/*
 * Works out by position arithmetic alone which key-value rows a token may attend to. A later block
 * takes the ring row a decode token would get at each of its positions, then redirects the slots
 * the block itself fills to the new rows that follow the ring.
 */
#include "deepseek-v41/operators/DeepSeekV41WindowIndices.hpp"

#include <string>

#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane::DeepSeekV41WindowIndices {

namespace {

// C++ % keeps the dividend's sign, so the second step is what brings −1 mod 4 to 3.
std::int64_t nonNegativeMod(std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; }

}  // namespace

IndexRows rows(std::int64_t window, std::int64_t length, std::int64_t start) {
    if (window < 1 || length < 1 || start < 0)
        throw DeepSeekV41Error::configuration(
            "window size and sequence length must be positive and the start position nonnegative; got " +
            std::to_string(window) + ", " + std::to_string(length) + ", " + std::to_string(start));
    if (start == 0) return slidingWindowPromptRows(window, length);
    if (length != 1)
        throw DeepSeekV41Error::configuration("incremental window indexing accepts exactly one token, got " +
                                              std::to_string(length));
    return {slidingWindowRingRow(window, start, true)};
}

IndexRows laterBlockRows(std::int64_t window, std::int64_t length, std::int64_t start) {
    if (window <= 0 || length <= 0 || start <= 0)
        throw DeepSeekV41Error::configuration(
            "a block at a later position needs a positive window, length and start; got " + std::to_string(window) +
            ", " + std::to_string(length) + ", " + std::to_string(start));
    IndexRows out;
    out.reserve(static_cast<std::size_t>(length));
    for (std::int64_t t = 0; t < length; ++t) {
        const std::int64_t c = start + t;
        std::vector<std::int64_t> row = rows(window, 1, c).front();
        for (std::int64_t& d : row) {
            if (d < 0) continue;
            // p is the latest position up to c that lives in slot d. With W = 4, start = 6 and c =
            // 8, the ring row [1, 2, 3, 0] stands for positions 5, 6, 7, 8 and becomes [1, 4, 5,
            // 6].
            const std::int64_t p = c - nonNegativeMod(c - d, window);
            if (p >= start) d = window + (p - start);
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace corvane::DeepSeekV41WindowIndices
