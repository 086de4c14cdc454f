/*
 * Spreads a compact grid of one scale byte per block into one byte per weight row and 32-column
 * group, and returns it as an array. The grid is written into a working buffer, either lent by a
 * bound scratch or allocated here, and the array is copied from it. Codes and sizes are checked
 * before the first write, because the fill loops do no bounds checks of their own. Timing and
 * buffer release sit in destructors, so they also happen when a check throws.
 */
#include "array-bridge/fp8/BlockFP8ScaleExpansion.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "array-bridge/fp8/BlockFP8BridgeError.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane::BlockFP8ScaleExpansion {
namespace {

// Tells the bound observer how long the expansion took, however it ends.
class ObserverStamp {
public:
    // The shared pointer is taken once, so the same observer is told at the end even if the
    // binding changes meanwhile. Without one the clock is not read.
    ObserverStamp() : observer_(observer.get().value_or(nullptr)) {
        if (observer_) start_ = MonotonicClock::nowNanoseconds();
    }
    ~ObserverStamp() {
        if (observer_) observer_->didExpandScales(MonotonicClock::nowNanoseconds() - start_);
    }
    ObserverStamp(const ObserverStamp&) = delete;
    ObserverStamp& operator=(const ObserverStamp&) = delete;

private:
    std::shared_ptr<BlockFP8ScaleExpansionObserver> observer_;
    std::uint64_t start_ = 0;
};

// The working buffer: a loan from the bound scratch, else memory of its own; returned
// (or freed) when the expansion ends, whether it succeeded or not.
class WorkingBuffer {
public:
    // Which scratch is bound is decided once here, and the destructor follows that choice, so
    // memory goes back to where it came from.
    explicit WorkingBuffer(std::int64_t need) : scratch_(scratch.get().value_or(nullptr)) {
        if (scratch_) {
            loan_ = scratch_->lend(need);
        } else {
            // A need of zero or less still yields a one-byte allocation, since expand compares the
            // size with the grid only afterwards.
            const std::int64_t size = std::max<std::int64_t>(need, 1);
            loan_ = {new std::byte[static_cast<std::size_t>(size)], size, false};
        }
    }
    ~WorkingBuffer() {
        if (scratch_) {
            scratch_->giveBack(loan_);
        } else {
            delete[] loan_.base;
        }
    }
    WorkingBuffer(const WorkingBuffer&) = delete;
    WorkingBuffer& operator=(const WorkingBuffer&) = delete;

    std::uint8_t* bytes() const { return reinterpret_cast<std::uint8_t*>(loan_.base); }

private:
    std::shared_ptr<ScaleExpansionScratch> scratch_;
    ScaleExpansionScratch::Loan loan_;
};

// The grid checks, plus the agreement of the array's shape with the buffer it is copied from.
bool describesOneGrid(std::span<const std::uint8_t> compact, const BlockFP8Geometry& g, std::int64_t scaleBlockRows,
                      std::int64_t outFeatures, std::int64_t inFeatures, std::int64_t need) {
    // Positive factors are required first; zero or negative ones could satisfy the product checks
    // below without describing a grid.
    if (g.blockRows <= 0 || g.blockColumns <= 0 || scaleBlockRows <= 0 || g.groupsPerBlockColumn <= 0) return false;
    // The 32-bit limits protect the narrowing casts of the array's shape at the end of expand.
    if (inFeatures % BlockFP8Geometry::groupSize != 0 || inFeatures / BlockFP8Geometry::groupSize != g.groupsPerRow ||
        outFeatures > std::numeric_limits<std::int32_t>::max() ||
        g.groupsPerRow > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    std::int64_t rows = 0;
    if (__builtin_mul_overflow(scaleBlockRows, g.blockRows, &rows) || rows != outFeatures) return false;
    std::int64_t columnGroups = 0;
    std::int64_t rowGroups = 0;
    std::int64_t total = 0;
    std::int64_t cells = 0;
    // The block columns, each widened to its groups, must fill a row exactly: 64 block columns of
    // 2 groups match 128 groups per row.
    if (__builtin_mul_overflow(g.blockColumns, g.groupsPerBlockColumn, &columnGroups) ||
        columnGroups != g.groupsPerRow) {
        return false;
    }
    // The total must equal the buffer's requested size, which is what keeps the fill loops inside
    // the buffer.
    if (__builtin_mul_overflow(scaleBlockRows, g.blockRows, &rowGroups) ||
        __builtin_mul_overflow(rowGroups, g.groupsPerRow, &total) || total != need) {
        return false;
    }
    // One code per block is required, so reading codes by block row and column stays inside the
    // span. cells is compared only if the product did not overflow.
    return !__builtin_mul_overflow(g.blockRows, g.blockColumns, &cells) &&
           static_cast<std::int64_t>(compact.size()) == cells;
}

}  // namespace

tensor::array expand(std::span<const std::uint8_t> compactScales, const BlockFP8Geometry& geometry,
                     std::int64_t scaleBlockRows, std::int64_t outFeatures, std::int64_t inFeatures) {
    // Declared before the buffer and so destroyed after it: the reported time includes giving the
    // buffer back.
    ObserverStamp stamp;
    const std::int64_t need = geometry.expandedScaleBytes;
    WorkingBuffer buffer(need);

    // This runs before the grid check, so input that fails both is reported by the index of its
    // first 255 code.
    const auto nonFinite = std::find(compactScales.begin(), compactScales.end(), std::uint8_t{255});
    if (nonFinite != compactScales.end()) {
        throw BlockFP8BridgeError(BlockFP8BridgeError::NonFiniteScale{nonFinite - compactScales.begin()});
    }
    if (!describesOneGrid(compactScales, geometry, scaleBlockRows, outFeatures, inFeatures, need)) {
        throw BlockFP8BridgeError::invalidGeometry("scale grid expansion parameters do not describe one whole grid");
    }

    const auto rowBytes = static_cast<std::size_t>(geometry.groupsPerRow);
    const auto blockColumnBytes = static_cast<std::size_t>(geometry.groupsPerBlockColumn);
    std::uint8_t* out = buffer.bytes();
    for (std::int64_t br = 0; br < geometry.blockRows; ++br) {
        // Points at the top row of this block; all the rows above it belong to earlier blocks.
        std::uint8_t* first = out + static_cast<std::size_t>(br * scaleBlockRows) * rowBytes;
        const std::uint8_t* codes = compactScales.data() + static_cast<std::size_t>(br * geometry.blockColumns);
        for (std::int64_t bc = 0; bc < geometry.blockColumns; ++bc) {
            // Repeats one code across the groups its block covers. Codes 7 and 9 with 2 groups
            // each make the row 7 7 9 9.
            std::memset(first + static_cast<std::size_t>(bc) * blockColumnBytes, codes[bc], blockColumnBytes);
        }
        // The other rows of the block repeat the first; copy by doubling what is done.
        for (std::int64_t done = 1; done < scaleBlockRows;) {
            // Never copies more rows than are finished, so source and target cannot overlap, as
            // memcpy requires. For 5 rows, done goes 1, 2, 4, 5. A one-row block skips the loop.
            const std::int64_t count = std::min(scaleBlockRows - done, done);
            std::memcpy(first + static_cast<std::size_t>(done) * rowBytes, first,
                        static_cast<std::size_t>(count) * rowBytes);
            done += count;
        }
    }
    // The array must take its copy here, before the buffer is released on return. The grid check
    // has already shown that inFeatures / 32 equals groupsPerRow.
    return tensor::array(out, {static_cast<std::int32_t>(outFeatures), static_cast<std::int32_t>(inFeatures / 32)},
                         tensor::uint8);
}

}  // namespace corvane::BlockFP8ScaleExpansion
