/*
 * Builds, for each query row, the list of key rows that sparse attention may read. Position zero
 * selects the prompt form, with one list per token; a later position selects the decode form, with
 * a single list for one token. Both functions check their arguments before any arithmetic and
 * refuse bad ones with an indexing error.
 */
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"

#include <limits>
#include <string>

#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::DeepSeekV4AttentionIndices {

namespace {

[[noreturn]] void refuseIndexing(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Indexing{std::move(message)});
}

// The addition is checked, so an offset near the integer maximum is refused instead of wrapping
// into a negative index that would read as padding.
std::int64_t cacheIndex(std::int64_t offset, std::int64_t entry) {
    const auto value = checkedAdd<std::int64_t>(offset, entry);
    if (!value) refuseIndexing("cache index overflows Int");
    return *value;
}

}  // namespace

DeepSeekV4IndexLists window(std::int64_t windowSize, std::int64_t sequenceLength, std::int64_t startPosition) {
    if (windowSize < 1 || sequenceLength < 1 || startPosition < 0)
        refuseIndexing("window size and sequence length must be positive and start position nonnegative");
    if (startPosition == 0) return slidingWindowPromptRows(windowSize, sequenceLength);
    if (sequenceLength != 1) refuseIndexing("incremental window indexing accepts exactly one token");
    return {slidingWindowRingRow(windowSize, startPosition, false)};
}

DeepSeekV4IndexLists compressed(std::int64_t ratio, std::int64_t sequenceLength, std::int64_t position,
                                std::int64_t offset) {
    if (ratio < 1 || sequenceLength < 1 || position < 0 || offset < 0)
        refuseIndexing(
            "compression ratio and sequence length must be positive; position and offset must be nonnegative");
    if (position == 0) {
        DeepSeekV4IndexLists rows(static_cast<std::size_t>(sequenceLength));
        // Too short for even one complete block: every query still gets a list, but an empty one,
        // without −1 padding.
        if (sequenceLength < ratio) return rows;
        const std::int64_t width = sequenceLength / ratio;
        for (std::int64_t r = 0; r < sequenceLength; ++r) {
            auto& row = rows[static_cast<std::size_t>(r)];
            row.reserve(static_cast<std::size_t>(width));
            // With ratio 4, 10 tokens and offset 10, the width is 2: row 2 gets {−1, −1}, row 3
            // {10, −1} and row 7 {10, 11}.
            for (std::int64_t j = 0; j < width; ++j) row.push_back(j < (r + 1) / ratio ? cacheIndex(offset, j) : -1);
        }
        return rows;
    }
    if (sequenceLength != 1) refuseIndexing("incremental compressed indexing accepts exactly one token");
    // Refused first because the code below computes position + 1.
    if (position == std::numeric_limits<std::int64_t>::max()) refuseIndexing("compressed position overflows Int");
    std::vector<std::int64_t> row;
    if (position + 1 >= ratio) {
        const std::int64_t count = (position + 1) / ratio;
        row.reserve(static_cast<std::size_t>(count));
        for (std::int64_t j = 0; j < count; ++j) row.push_back(cacheIndex(offset, j));
    }
    return {row};
}

}  // namespace corvane::DeepSeekV4AttentionIndices
