/*
 * Keeps rows in order as a list of equally sized blocks plus an optional shorter tail, so row i
 * lies in block i / blockRows at offset i % blockRows. Appending and truncating keep the tail
 * shorter than a block and count in step with the rows. Reads cut a range or an index list into
 * per-block pieces, which join() turns into one array.
 */
#include "experts/state/ResidentRowBlocks.hpp"

#include <algorithm>
#include <cstddef>

namespace corvane {

// The tail is dereferenced without a test, so b must name a full block or a tail that exists.
const tensor::array& ResidentRowBlocks::block(std::size_t b) const { return b < blocks.size() ? blocks[b] : *tail; }

std::int64_t ResidentRowBlocks::blockRowCount(std::size_t b) const {
    return b < blocks.size() ? blockRows : (tail ? tail->shape(0) : 0);
}

tensor::array ResidentRowBlocks::rowSlice(const tensor::array& array, std::int64_t lower, std::int64_t upper) const {
    tensor::Shape start(array.shape().size(), 0);
    tensor::Shape stop = array.shape();
    start[0] = static_cast<std::int32_t>(lower);
    stop[0] = static_cast<std::int32_t>(upper);
    return tensor::slice(array, start, stop);
}

// With blockRows 4, a tail of 3 and 6 new rows, the first row completes the tail into a block, the
// next 4 form a block and the last becomes the new tail.
void ResidentRowBlocks::append(const tensor::array& rows) {
    const std::int64_t n = rows.shape(0);
    if (n < 1) return;
    std::int64_t offset = 0;
    if (tail) {
        const std::int64_t room = blockRows - tail->shape(0);
        // Strictly less: when n equals room the tail turns into a full block, so a tail of
        // blockRows rows does not arise.
        if (n < room) {
            tail = tensor::concatenate({*tail, rows}, 0);
            count += n;
            return;
        }
        blocks.push_back(tensor::concatenate({*tail, rowSlice(rows, 0, room)}, 0));
        tail.reset();
        offset = room;
    }
    while (n - offset >= blockRows) {
        blocks.push_back(tensor::contiguous(rowSlice(rows, offset, offset + blockRows)));
        offset += blockRows;
    }
    if (offset < n) tail = tensor::contiguous(rowSlice(rows, offset, n));
    count += n;
}

// With blockRows 4 and 10 rows held, keeping 6 gives keep 1 and partial 2: block 0 stays and the
// first 2 rows of block 1 become the tail.
void ResidentRowBlocks::truncate(std::int64_t keptRows) {
    if (count <= keptRows) return;
    const auto keep = static_cast<std::size_t>(keptRows / blockRows);
    const std::int64_t partial = keptRows % blockRows;
    std::optional<tensor::array> cut;
    // Taken before the erase and the reset below, which drop the block or tail that holds the cut.
    if (partial > 0) cut = block(keep);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(std::min(keep, blocks.size())), blocks.end());
    tail.reset();
    if (cut) tail = tensor::contiguous(rowSlice(*cut, 0, partial));
    count = keptRows;
}

// With blockRows 4, rows [2, 9) come out as rows 2 to 3 of block 0, block 1 whole, and the first
// row of the third block or tail.
std::vector<tensor::array> ResidentRowBlocks::pieces(std::int64_t lower, std::int64_t upper) const {
    std::vector<tensor::array> result;
    while (lower < upper) {
        const auto b = static_cast<std::size_t>(lower / blockRows);
        const std::int64_t start = static_cast<std::int64_t>(b) * blockRows;
        const std::int64_t rows = blockRowCount(b);
        const std::int64_t end = std::min(start + rows, upper);
        if (lower == start && end == start + rows) {
            result.push_back(block(b));
        } else {
            result.push_back(rowSlice(block(b), lower - start, end - start));
        }
        lower = end;
    }
    return result;
}

// With blockRows 4, indices 1, 3, 5, 2 give three pieces: rows 1 and 3 of block 0, row 1 of block
// 1, then row 2 of block 0. Sorted indices therefore give the fewest pieces.
std::vector<tensor::array> ResidentRowBlocks::takePieces(const std::vector<std::int64_t>& indices) const {
    std::vector<tensor::array> result;
    for (std::size_t i = 0; i < indices.size();) {
        const std::int64_t b = indices[i] / blockRows;
        std::vector<std::int32_t> inBlock;
        std::size_t j = i;
        for (; j < indices.size() && indices[j] / blockRows == b; ++j) {
            inBlock.push_back(static_cast<std::int32_t>(indices[j] - b * blockRows));
        }
        const tensor::array rows(inBlock.data(), {static_cast<std::int32_t>(inBlock.size())}, tensor::int32);
        result.push_back(tensor::take(block(static_cast<std::size_t>(b)), rows, 0));
        i = j;
    }
    return result;
}

tensor::array ResidentRowBlocks::join(const std::vector<tensor::array>& pieces) const {
    if (pieces.size() == 1) return pieces.front();
    // With no piece to take them from, the row shape and dtype come from the fields.
    if (pieces.empty()) {
        tensor::Shape shape{0};
        shape.insert(shape.end(), rowShape.begin(), rowShape.end());
        return tensor::zeros(shape, dtype);
    }
    return tensor::concatenate(pieces, 0);
}

std::vector<tensor::array> ResidentRowBlocks::arrays() const {
    std::vector<tensor::array> result = blocks;
    if (tail) result.push_back(*tail);
    return result;
}

}  // namespace corvane
