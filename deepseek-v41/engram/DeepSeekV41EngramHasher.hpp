// The Engram hasher: keeps the classes of the last tokens of a sequence and turns each new token
// into its table rows, per Engram layer one row per column (heads of the 2- to n-gram ending at the
// token). Its restorable state (position, then the history ring) is what a saved session keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"

namespace corvane {

// Rows of a run of tokens: [token][Engram layer][column].
using DeepSeekV41EngramIndices = std::vector<std::vector<std::vector<std::int64_t>>>;

class DeepSeekV41EngramHasher {
public:
    // Throws DeepSeekV4Error (configuration) when the map does not fit the constants.
    DeepSeekV41EngramHasher(std::shared_ptr<const std::vector<std::int32_t>> classes, std::int64_t classCount,
                            const DeepSeekV41EngramConstants& constants);

    // Advances one position per token. Throws on a bad id or row; the tokens before it stay folded in.
    DeepSeekV41EngramIndices indices(std::span<const std::int64_t> tokens);
    // Position, then the ring slots in slot order.
    std::vector<std::int64_t> restorableState() const;
    // Checks everything first; a refused list leaves the state unchanged.
    void restore(std::span<const std::int64_t> words);

    std::int64_t position() const noexcept { return position_; }
    std::int64_t layerCount() const noexcept { return static_cast<std::int64_t>(constants_.layerIDs.size()); }
    std::int64_t columnCount() const noexcept { return constants_.columnCount; }

private:
    std::shared_ptr<const std::vector<std::int32_t>> compressed_;
    std::int64_t largestClass_ = 0;
    std::int64_t padClass_ = 0;
    DeepSeekV41EngramConstants constants_;
    std::vector<std::vector<std::int64_t>> columnPrimes_;  // flattened per layer, column order
    std::vector<std::int64_t> recent_;
    std::vector<std::int64_t> window_;
    std::int64_t position_ = 0;
};

}  // namespace corvane
