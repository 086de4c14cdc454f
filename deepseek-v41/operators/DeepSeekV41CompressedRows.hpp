// The append-friendly store of a block's compressed key-value rows: blocks of `blockRows` rows
// (every block full but the last), so that a pass that adds a few rows touches only the last block;
// and the attention forward's steps over compressed rows: the positions of newly completed groups,
// the decode-time gather of only the rows a pass names, and the overwrite of leading rows.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV41CompressedRows {
public:
    // A store of `rows` [n, D] in blocks of `blockRows`. Refuses (DeepSeekV41Error configuration)
    // a block size below 1 or rows that are not 2-D.
    static DeepSeekV41CompressedRows init(const tensor::array& rows, std::int64_t blockRows);

    // Appends rows [n, D]: fills the last block's room, then adds blocks.
    void append(const tensor::array& rows);
    // The first n rows as one array (n = 0: the empty [0, D] array).
    tensor::array prefix(std::int64_t n) const;
    tensor::array all() const { return prefix(count_); }
    // The listed rows in order: one take per run of consecutive numbers in one block.
    tensor::array gather(const std::vector<std::int64_t>& rowNumbers) const;
    std::int64_t width() const { return empty_.shape(1); }
    std::int64_t byteCount() const;

    std::int64_t blockRows() const { return blockRows_; }
    const std::vector<tensor::array>& blocks() const { return blocks_; }
    std::int64_t count() const { return count_; }

private:
    DeepSeekV41CompressedRows(std::int64_t blockRows, tensor::array empty)
        : blockRows_(blockRows), empty_(std::move(empty)) {}

    std::int64_t blockRows_;
    std::vector<tensor::array> blocks_;
    std::int64_t count_ = 0;
    tensor::array empty_;
};

namespace DeepSeekV41AttentionForward {

using IndexRows = std::vector<std::vector<std::int64_t>>;

// The first position of each of the n groups a pass of T tokens at start S completed.
std::vector<std::int64_t> compressedPositions(std::int64_t latents, std::int64_t ratio, std::int64_t start,
                                              std::int64_t tokens);
// The window rows [O, D] followed by only the compressed rows the index rows name (entries ≥ O),
// in ascending order, with those entries renumbered; unchanged when none is named.
std::pair<tensor::array, IndexRows> decodeKeyValues(const tensor::array& windowRows,
                                                    const DeepSeekV41CompressedRows& store, std::int64_t visible,
                                                    const IndexRows& indexRows, std::int64_t offset);
// The array [N, ...] with its first m rows replaced by `rows` (cast to its dtype).
tensor::array overwritingLeadingRows(const tensor::array& array, const tensor::array& rows, std::int64_t m);

}  // namespace DeepSeekV41AttentionForward

}  // namespace corvane
