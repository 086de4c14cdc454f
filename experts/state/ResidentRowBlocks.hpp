// The rows of one component of a resident sequence stream, held as arrays of a fixed number of
// rows (full blocks) and one partly filled tail, so that appending never copies rows already
// held. Blocks are never changed in place: copies of the value share them safely.
#pragma once

#include "tensor/tensor.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane {

struct ResidentRowBlocks {
    std::int64_t blockRows = 1;  // rows of a full block, at least 1
    tensor::Dtype dtype = tensor::float32;
    tensor::Shape rowShape;             // shape of one row
    std::vector<tensor::array> blocks;  // full blocks, [blockRows] + rowShape each, in row order
    std::optional<tensor::array> tail;  // 1 to blockRows - 1 rows
    std::int64_t count = 0;             // rows held

    // Adds the rows of `rows` (its first axis): fills the tail, then whole blocks, then a new tail.
    void append(const tensor::array& rows);
    // Keeps the first `keptRows` rows (at most count); the block holding the cut becomes the tail.
    void truncate(std::int64_t keptRows);

    // Rows [lower, upper) (0 <= lower, upper <= count) as per-block pieces: a piece covering a
    // whole block is that block; empty when lower >= upper.
    std::vector<tensor::array> pieces(std::int64_t lower, std::int64_t upper) const;
    // The rows at the indices (each 0 <= i < count), in their order: one take per run of indices
    // falling in the same block.
    std::vector<tensor::array> takePieces(const std::vector<std::int64_t>& indices) const;
    // One piece unchanged, several concatenated, none as an empty array of 0 rows.
    tensor::array join(const std::vector<tensor::array>& pieces) const;

    // Every block, then the tail.
    std::vector<tensor::array> arrays() const;

private:
    // Block b, or the tail when b is the number of full blocks.
    const tensor::array& block(std::size_t b) const;
    std::int64_t blockRowCount(std::size_t b) const;
    tensor::array rowSlice(const tensor::array& array, std::int64_t lower, std::int64_t upper) const;
};

}  // namespace corvane
