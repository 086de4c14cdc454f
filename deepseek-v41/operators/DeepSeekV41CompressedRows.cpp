/*
 * Stores compressed rows in blocks that are full except perhaps the last, and works out which rows
 * a pass needs. Because of that rule, row r sits in block r / blockRows_ at place r % blockRows_,
 * so gather finds it without a search, while prefix walks the blocks from the front. The free
 * functions build on this: one checks a pass's latent count against its start, one joins window
 * rows with gathered rows and renumbers the index entries to match, and one replaces the head of
 * an array.
 */
#include "deepseek-v41/operators/DeepSeekV41CompressedRows.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

using tensor::array;

array joined(const std::vector<array>& pieces, const array& empty) {
    if (pieces.empty()) return empty;
    if (pieces.size() == 1) return pieces.front();
    return tensor::concatenate(pieces, 0);
}

}  // namespace

DeepSeekV41CompressedRows DeepSeekV41CompressedRows::init(const array& rows, std::int64_t blockRows) {
    if (blockRows < 1 || rows.ndim() != 2)
        throw DeepSeekV41Error::configuration("compressed rows need a positive block size and [rows, width] rows");
    // The zero-row slice keeps the width of the input, so empty results still have the shape [0,
    // D] and width() does not depend on a stored block.
    DeepSeekV41CompressedRows store(blockRows, rowRange(rows, 0, 0));
    store.append(rows);
    return store;
}

void DeepSeekV41CompressedRows::append(const array& rows) {
    const std::int64_t n = rows.shape(0);
    if (n == 0) return;
    // The new count is worked out before any block changes, so a refused append leaves the store
    // as it was.
    const auto grown = checkedAdd(count_, n);
    if (!grown) throw DeepSeekV41Error::configuration("compressed row count overflows Int");
    std::int64_t used = 0;
    // Topping up the last block first keeps the rule that only the last may be short. With blocks
    // of 4 and 3 rows in the last one, appending 6 gives room 1, then new blocks of 4 and 1.
    if (!blocks_.empty() && blocks_.back().shape(0) < blockRows_) {
        const std::int64_t room = std::min(n, blockRows_ - blocks_.back().shape(0));
        blocks_.back() = tensor::concatenate({blocks_.back(), rowRange(rows, 0, room)}, 0);
        used = room;
    }
    while (used < n) {
        const std::int64_t take = std::min(blockRows_, n - used);
        blocks_.push_back(rowRange(rows, used, used + take));
        used += take;
    }
    count_ = *grown;
}

array DeepSeekV41CompressedRows::prefix(std::int64_t n) const {
    if (n < 0 || n > count_)
        throw DeepSeekV41Error::configuration("a prefix of " + std::to_string(n) + " compressed rows of " +
                                              std::to_string(count_));
    std::vector<array> pieces;
    std::int64_t needed = n;
    for (const array& block : blocks_) {
        if (needed == 0) break;
        const std::int64_t rows = block.shape(0);
        // Blocks that fit are passed on whole; only the last one needed may be cut. With blocks of
        // 4, prefix(6) takes block 0 and two rows of block 1.
        pieces.push_back(rows <= needed ? block : rowRange(block, 0, needed));
        needed -= std::min(rows, needed);
    }
    return joined(pieces, empty_);
}

array DeepSeekV41CompressedRows::gather(const std::vector<std::int64_t>& rowNumbers) const {
    std::vector<array> pieces;
    std::size_t i = 0;
    while (i < rowNumbers.size()) {
        const std::int64_t row = rowNumbers[i];
        if (row < 0 || row >= count_)
            throw DeepSeekV41Error::configuration("compressed row " + std::to_string(row) + " is outside the " +
                                                  std::to_string(count_) + " stored rows");
        const std::int64_t block = row / blockRows_;
        std::vector<std::int32_t> local{static_cast<std::int32_t>(row - block * blockRows_)};
        std::size_t j = i + 1;
        // A run ends at a block boundary, since one take reads one block, and before a number past
        // the end, so that the outer loop's check refuses it. With blocks of 4, {2, 3, 4, 9}
        // becomes local takes {2, 3}, {0} and {1} from blocks 0, 1 and 2.
        while (j < rowNumbers.size() && rowNumbers[j] == rowNumbers[j - 1] + 1 && rowNumbers[j] < count_ &&
               rowNumbers[j] / blockRows_ == block) {
            local.push_back(static_cast<std::int32_t>(rowNumbers[j] - block * blockRows_));
            ++j;
        }
        pieces.push_back(tensor::take(blocks_[static_cast<std::size_t>(block)],
                                      array(local.data(), {static_cast<int>(local.size())}, tensor::int32), 0));
        i = j;
    }
    return joined(pieces, empty_);
}

std::int64_t DeepSeekV41CompressedRows::byteCount() const {
    std::optional<std::int64_t> total = 0;
    for (const array& block : blocks_) {
        const auto bytes = checkedMultiply(checkedMultiply<std::int64_t>(block.shape(0), block.shape(1)),
                                           static_cast<std::int64_t>(block.itemsize()));
        total = bytes ? checkedAdd(total, *bytes) : std::nullopt;
    }
    if (!total) throw DeepSeekV41Error::configuration("compressed row bytes overflow Int");
    return *total;
}

namespace DeepSeekV41AttentionForward {

std::vector<std::int64_t> compressedPositions(std::int64_t latents, std::int64_t ratio, std::int64_t start,
                                              std::int64_t tokens) {
    if (latents < 1 || ratio < 1 || tokens < 1 || start < 0)
        throw DeepSeekV41Error::configuration("compressed positions need a positive count, ratio and pass");
    // k counts the positions of the open group that came before this pass. With ratio 4, start 6
    // and 7 tokens, k is 2, (7 + 2) / 4 completes 2 groups, and they begin at positions 4 and 8.
    const std::int64_t k = start % ratio;
    const std::int64_t completed = (tokens + k) / ratio;
    if (latents != completed)
        throw DeepSeekV41Error::configuration(std::to_string(latents) + " latents against " +
                                              std::to_string(completed) + " completed groups of " +
                                              std::to_string(ratio));
    return deepseekV4::positionRange(start - k, latents, ratio);
}

std::pair<array, IndexRows> decodeKeyValues(const array& windowRows, const DeepSeekV41CompressedRows& store,
                                            std::int64_t visible, const IndexRows& indexRows, std::int64_t offset) {
    if (windowRows.ndim() < 1 || windowRows.shape(0) != offset || store.count() < visible)
        throw DeepSeekV41Error::configuration("decode attention reads " + std::to_string(visible) + " of " +
                                              std::to_string(store.count()) + " compressed rows behind a " +
                                              std::to_string(windowRows.ndim() < 1 ? 0 : windowRows.shape(0)) +
                                              "-row ring at offset " + std::to_string(offset));
    // The set sorts the rows and drops repeats, so a row named by several tokens is gathered once.
    std::set<std::int64_t> named;
    for (const auto& row : indexRows)
        for (const std::int64_t e : row) {
            if (e < offset) continue;
            if (e - offset >= visible)
                throw DeepSeekV41Error::configuration("a token names compressed row " + std::to_string(e - offset) +
                                                      " of " + std::to_string(visible));
            named.insert(e - offset);
        }
    if (named.empty()) return {windowRows, indexRows};
    const std::vector<std::int64_t> list(named.begin(), named.end());
    std::map<std::int64_t, std::int64_t> place;
    // With offset 8, entries 13 and 10 name compressed rows 5 and 2; the list is {2, 5}, so 10
    // becomes 8 and 13 becomes 9.
    for (std::size_t i = 0; i < list.size(); ++i) place[list[i]] = static_cast<std::int64_t>(i);
    IndexRows rewritten = indexRows;
    for (auto& row : rewritten)
        for (std::int64_t& e : row)
            if (e >= offset) e = offset + place[e - offset];
    return {tensor::concatenate({windowRows, store.gather(list)}, 0), rewritten};
}

array overwritingLeadingRows(const array& a, const array& rows, std::int64_t m) {
    const array cast = tensor::astype(rows, a.dtype());
    // The result keeps the row count of a only if rows has exactly m rows. When m reaches that
    // count, no tail is left to join.
    if (m < a.shape(0)) return tensor::concatenate({cast, rowRange(a, m, a.shape(0))}, 0);
    return cast;
}

}  // namespace DeepSeekV41AttentionForward

}  // namespace corvane
