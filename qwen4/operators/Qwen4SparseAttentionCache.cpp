// Block rows and the QSA cache's append, truncation and bytes.
#include "qwen4/operators/Qwen4SparseAttentionCache.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using tensor::array;

// Stores one layer's attention rows as full blocks plus a shorter tail, and lets them grow by
// appends and shrink by truncation. An append hands keys, values and finished group keys to three
// block stores, then trims the raw indexer keys to what a later rollback may need. Truncation
// first checks that the group it reopens still has its raw keys, then cuts the stores and the raw
// keys to one shared length. The raw keys cover the positions from their start up to that length,
// so the next append can finish an open group.
array rowRange(const array& a, std::int64_t from, std::int64_t to) {
    tensor::Shape start(static_cast<size_t>(a.ndim()), 0), stop = a.shape();
    start[0] = static_cast<int>(from);
    stop[0] = static_cast<int>(to);
    return tensor::slice(a, start, stop);
}

std::int64_t rowsOf(const array& a) { return a.shape(0); }

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
// Sums byte counts and sticks at the largest int64 on overflow instead of wrapping; adding a
// further positive count overflows again and gives the same value.
std::int64_t add(std::initializer_list<std::int64_t> terms) {
    std::int64_t r = 0;
    for (const auto t : terms) {
        if (__builtin_add_overflow(r, t, &r)) return int64Max;
    }
    return r;
}

}  // namespace

// Keeps the tail strictly shorter than a block, since input that exactly fills it becomes a block
// at once. With blocks of 4, a tail of 3 and 6 new rows, 1 row completes the tail, 4 form a new
// block and 1 becomes the new tail.
void Qwen4BlockRows::append(const array& rows) {
    const std::int64_t n = rowsOf(rows);
    if (n < 1) return;
    std::int64_t c = 0;
    if (tail) {
        const std::int64_t room = blockRows - rowsOf(*tail);
        if (n < room) {
            tail = tensor::concatenate({*tail, rows}, 0);
            count += n;
            return;
        }
        blocks.push_back(tensor::concatenate({*tail, rowRange(rows, 0, room)}, 0));
        tail.reset();
        c = room;
    }
    while (n - c >= blockRows) {
        blocks.push_back(tensor::contiguous(rowRange(rows, c, c + blockRows)));
        c += blockRows;
    }
    if (c < n) tail = tensor::contiguous(rowRange(rows, c, n));
    count += n;
}

// The index one past the last full block means the tail, so callers must ask for a row that
// exists.
const array& Qwen4BlockRows::holder(std::int64_t index) const {
    return index < static_cast<std::int64_t>(blocks.size()) ? blocks[static_cast<size_t>(index)] : *tail;
}

void Qwen4BlockRows::truncate(std::int64_t rows) {
    if (rows == count) return;
    const std::int64_t d = rows / blockRows, r = rows % blockRows;
    std::optional<array> kept;
    // Taken before the erase, because these rows may sit in a block that the erase removes.
    // Cutting 10 rows in blocks of 4 down to 6 keeps block 0 and makes the first 2 rows of block 1
    // the tail.
    if (r != 0) kept = tensor::contiguous(rowRange(holder(d), 0, r));
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(d), blocks.end());
    tail = kept;
    count = rows;
}

std::vector<array> Qwen4BlockRows::segments(std::int64_t a, std::int64_t b) const {
    std::vector<array> out;
    while (a < b) {
        const std::int64_t f = a / blockRows;
        const array& held = holder(f);
        const std::int64_t s = f * blockRows, e = s + rowsOf(held), stop = std::min(e, b);
        // A block covered whole is handed out unsliced. With blocks of 4 and 10 rows, the range
        // [3, 9) gives row 3 of block 0, all of block 1 and the first row of the tail.
        out.push_back(a == s && stop == e ? held : rowRange(held, a - s, stop - s));
        if (e >= b) break;
        a = stop;
    }
    return out;
}

std::vector<array> Qwen4BlockRows::gather(const std::vector<std::int64_t>& positions) const {
    std::vector<array> out;
    size_t i = 0;
    while (i < positions.size()) {
        const std::int64_t block = positions[i] / blockRows;
        std::vector<std::int32_t> offsets;
        // Only neighbours in the list are grouped, so list order survives. With blocks of 4,
        // positions 1, 2, 9 give offsets 1, 2 in block 0 and offset 1 in the tail or block 2.
        while (i < positions.size() && positions[i] / blockRows == block) {
            offsets.push_back(static_cast<std::int32_t>(positions[i] - block * blockRows));
            ++i;
        }
        const array indices(offsets.data(), {static_cast<int>(offsets.size())}, tensor::int32);
        out.push_back(tensor::take(holder(block), indices, 0));
    }
    return out;
}

Qwen4SparseAttentionCache::Qwen4SparseAttentionCache(Qwen4SparseAttentionGeometry geometry, std::int64_t rollbackWindow,
                                                     std::int64_t blockPositions)
    : geometry_(std::move(geometry)), rollbackWindow_(rollbackWindow), blockPositions_(blockPositions) {
    // Read from the member, because the parameter has been moved from by now.
    const std::int64_t G = geometry_.compressRatio();
    if (rollbackWindow < 0) {
        throw Qwen4SparseAttentionError::configuration("rollback window " + std::to_string(rollbackWindow) +
                                                       " is negative");
    }
    if (blockPositions < 1 || blockPositions % G != 0) {
        throw Qwen4SparseAttentionError::configuration("a block of " + std::to_string(blockPositions) +
                                                       " positions is not a positive multiple of the compress ratio " +
                                                       std::to_string(G));
    }
    keyRows_.blockRows = valueRows_.blockRows = blockPositions;
    // Block i of the group keys thus spans the same positions as block i of the keys: 2048
    // positions at ratio 4 make 512 group keys.
    groupKeyRows_.blockRows = blockPositions / G;
}

void Qwen4SparseAttentionCache::append(const array& keys, const array& values, const std::optional<array>& groupKeys,
                                       const array& rawIndexKeys) {
    const std::int64_t G = geometry_.compressRatio();
    keyRows_.append(keys);
    valueRows_.append(values);
    if (groupKeys) groupKeyRows_.append(*groupKeys);
    std::optional<array> raw = rawIndexKeys_;
    if (rowsOf(rawIndexKeys) > 0) raw = raw ? tensor::concatenate({*raw, rawIndexKeys}, 0) : rawIndexKeys;
    length_ += rowsOf(rawIndexKeys);
    const std::int64_t L = length_;
    // Rounded down to a group start, so a rollback within the window finds the whole of the group
    // it reopens. With ratio 4, window 3 and length 14, keys are kept from 4 * (11 / 4) = 8. After
    // a truncation the start may already lie beyond this value, and nothing is trimmed.
    const std::int64_t keepFrom = G * (std::max<std::int64_t>(L - rollbackWindow_, 0) / G);
    if (rawIndexKeyStart_ < keepFrom) {
        // Reached with window 0 on a group boundary, where no raw key is needed and the slice
        // below would be empty.
        if (L == keepFrom) {
            rawIndexKeys_.reset();
            rawIndexKeyStart_ = L;
            return;
        }
        raw = rowRange(*raw, keepFrom - rawIndexKeyStart_, rowsOf(*raw));
        rawIndexKeyStart_ = keepFrom;
    }
    rawIndexKeys_ = raw ? std::optional<array>(tensor::contiguous(*raw)) : std::nullopt;
}

void Qwen4SparseAttentionCache::truncate(std::int64_t a) {
    if (a < 0 || a > length_) {
        throw Qwen4SparseAttentionError::configuration("cannot truncate a cache of " + std::to_string(length_) +
                                                       " positions to " + std::to_string(a));
    }
    if (a == length_) return;
    const std::int64_t G = geometry_.compressRatio();
    // Truncating to 10 with ratio 4 reopens the group at 8, whose key must later be averaged again
    // from raw keys 8 and 9 plus new ones.
    const std::int64_t f = G * (a / G);
    if (f < rawIndexKeyStart_) {
        throw Qwen4SparseAttentionError::configuration(
            "truncating to " + std::to_string(a) + " reopens the group at " + std::to_string(f) +
            ", but raw indexer keys are held only from " + std::to_string(rawIndexKeyStart_) + " (rollback window " +
            std::to_string(rollbackWindow_) + ")");
    }
    keyRows_.truncate(a);
    valueRows_.truncate(a);
    groupKeyRows_.truncate(a / G);
    if (a == 0) {
        rawIndexKeys_.reset();
        rawIndexKeyStart_ = 0;
    } else if (a == rawIndexKeyStart_) {
        rawIndexKeys_.reset();
    } else {
        rawIndexKeys_ = tensor::contiguous(rowRange(*rawIndexKeys_, 0, a - rawIndexKeyStart_));
    }
    length_ = a;
}

// Expects a position from the held start up to the length; absent means no rows, not an error.
std::optional<array> Qwen4SparseAttentionCache::rawIndexKeys(std::int64_t from) const {
    if (from == length_ || !rawIndexKeys_) return std::nullopt;
    if (from == rawIndexKeyStart_) return rawIndexKeys_;
    return rowRange(*rawIndexKeys_, from - rawIndexKeyStart_, length_ - rawIndexKeyStart_);
}

std::optional<array> Qwen4SparseAttentionCache::all(const Qwen4BlockRows& rows) {
    if (rows.count == 0) return std::nullopt;
    auto segments = rows.segments(0, rows.count);
    if (segments.size() == 1) return segments.front();
    return tensor::concatenate(std::move(segments), 0);
}

std::vector<array> Qwen4SparseAttentionCache::arrays() const {
    std::vector<array> out;
    for (const auto* rows : {&keyRows_, &valueRows_, &groupKeyRows_}) {
        out.insert(out.end(), rows->blocks.begin(), rows->blocks.end());
        if (rows->tail) out.push_back(*rows->tail);
    }
    if (rawIndexKeys_) out.push_back(*rawIndexKeys_);
    return out;
}

std::int64_t Qwen4SparseAttentionCache::bytes() const {
    std::int64_t total = 0;
    for (const auto& a : arrays()) total = add({total, static_cast<std::int64_t>(a.nbytes())});
    return total;
}

}  // namespace corvane
