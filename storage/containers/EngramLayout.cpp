// Derived sizes and row mapping of engram part layouts. Parsed layouts always satisfy these
// checks; a layout built by hand that breaks them is refused rather than mapped out of bounds.
#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"

namespace corvane::EngramRowPageContainer {
namespace {

// Computes sizes and row positions from the fields of a Layout or AffineLayout, throwing instead
// of returning a wrapped or out-of-range number. The free helpers hold the arithmetic once, and
// the methods of both layouts pass their own fields to them. A row lookup goes from range check to
// page and slot, then to the page's file offset, and then to the offset of each slice within the
// page. Nothing is cached, so changing a public field takes effect on the next call.
[[noreturn]] void refuseEngramGeometry(const std::string& detail) {
    throw EngramContainerError::geometryUnsupported(detail);
}

// Unwraps a checked result or throws with the quantity's name, so the arithmetic below can be
// nested without testing each step.
template <typename T>
T require(std::optional<T> value, const char* what) {
    if (!value) {
        refuseEngramGeometry(std::string("the layout's ") + what + " does not fit in 64 bits");
    }
    return *value;
}

std::uint64_t rowEndOf(std::uint64_t rowBase, std::uint64_t partRows) {
    return require(checkedAdd(rowBase, partRows), "row end");
}

// Subtracts instead of forming rowBase + partRows, which could wrap. The first test must come
// first, as it keeps row - rowBase from going below zero.
bool containsRow(std::uint64_t rowBase, std::uint64_t partRows, std::uint64_t row) {
    return row >= rowBase && row - rowBase < partRows;
}

std::uint64_t pagedBytesOf(std::int64_t pageBytes, std::uint64_t pageCount) {
    if (pageBytes < 0) {
        refuseEngramGeometry("pageBytes " + std::to_string(pageBytes) + " is negative");
    }
    return require(checkedMultiply(static_cast<std::uint64_t>(pageBytes), pageCount), "paged bytes");
}

std::uint64_t fileBytesOf(std::uint64_t firstPageOffset, std::uint64_t pagedBytes) {
    return require(checkedAdd(firstPageOffset, pagedBytes), "file length");
}

std::uint64_t pageOffsetOf(std::uint64_t page, std::uint64_t pageCount, std::int64_t pageBytes,
                           std::uint64_t firstPageOffset) {
    if (page >= pageCount) {
        throw EngramContainerError::pageOutOfRange(page, pageCount);
    }
    // Checked before the cast to unsigned, which would turn a negative size into a huge one.
    if (pageBytes < 0) {
        refuseEngramGeometry("pageBytes " + std::to_string(pageBytes) + " is negative");
    }
    std::uint64_t within = require(checkedMultiply(page, static_cast<std::uint64_t>(pageBytes)), "page offset");
    return require(checkedAdd(firstPageOffset, within), "page offset");
}

// The page and slot of a row: rowOutOfRange, pageOutOfRange, or a refusal of a layout
// without room for a row.
struct PageSlot {
    std::uint64_t page;
    std::int64_t slot;
};

PageSlot pageSlotOf(std::uint64_t row, std::uint64_t rowBase, std::uint64_t partRows, std::int64_t rowsPerPage,
                    std::uint64_t pageCount) {
    if (!containsRow(rowBase, partRows, row)) {
        throw EngramContainerError::rowOutOfRange(row, rowBase, partRows);
    }
    // Guards the division and the cast below against zero and negative values.
    if (rowsPerPage < 1) {
        refuseEngramGeometry("rowsPerPage " + std::to_string(rowsPerPage) + " leaves no room for a row");
    }
    // Pages count from the part's first row, not the table's: with rowBase 90 and 6 rows a page,
    // row 100 has k = 10 and lands on page 1, slot 4.
    const std::uint64_t k = row - rowBase;
    const auto perPage = static_cast<std::uint64_t>(rowsPerPage);
    const std::uint64_t page = k / perPage;
    // Reached when pageCount is too small for partRows, which the parsers rule out but a
    // hand-built layout may not.
    if (page >= pageCount) {
        throw EngramContainerError::pageOutOfRange(page, pageCount);
    }
    return {page, static_cast<std::int64_t>(k % perPage)};
}

// Start of one row's slice in a block where the slices of all slots lie back to back.
std::int64_t sliceAt(std::int64_t blockStart, std::int64_t slot, std::int64_t sliceBytes) {
    std::int64_t within = require(checkedMultiply(slot, sliceBytes), "row offset");
    return require(checkedAdd(blockStart, within), "row offset");
}

}  // namespace

std::uint64_t Layout::rowEnd() const { return rowEndOf(rowBase, partRows); }
bool Layout::contains(std::uint64_t row) const { return containsRow(rowBase, partRows, row); }
std::uint64_t Layout::pagedBytes() const { return pagedBytesOf(pageBytes, pageCount); }
std::uint64_t Layout::fileBytes() const { return fileBytesOf(firstPageOffset, pagedBytes()); }

// Bytes left at the end of a full page after its rows; a partly filled last page has more unused.
std::int64_t Layout::padBytesPerPage() const {
    std::int64_t rowBytes = require(checkedAdd(rowValueBytes, rowScaleBytes), "row bytes");
    std::int64_t used = require(checkedMultiply(rowsPerPage, rowBytes), "page bytes in use");
    return pageBytes - used;
}

// The scale block starts after the value slots of a full page, even on a last page with fewer
// rows.
std::int64_t Layout::scaleOffsetInPage() const {
    return require(checkedMultiply(rowsPerPage, rowValueBytes), "scale block offset");
}

std::uint64_t Layout::pageOffset(std::uint64_t page) const {
    return pageOffsetOf(page, pageCount, pageBytes, firstPageOffset);
}

RowLocation Layout::location(std::uint64_t row) const {
    PageSlot at = pageSlotOf(row, rowBase, partRows, rowsPerPage, pageCount);
    RowLocation location;
    location.page = at.page;
    location.pageOffset = pageOffset(at.page);
    // Slice offsets are relative to the page, so a position in the file is pageOffset plus one of
    // them.
    location.valueOffsetInPage = sliceAt(0, at.slot, rowValueBytes);
    location.scaleOffsetInPage = sliceAt(scaleOffsetInPage(), at.slot, rowScaleBytes);
    return location;
}

std::uint64_t AffineLayout::rowEnd() const { return rowEndOf(rowBase, partRows); }
bool AffineLayout::contains(std::uint64_t row) const { return containsRow(rowBase, partRows, row); }
std::uint64_t AffineLayout::pagedBytes() const { return pagedBytesOf(pageBytes, pageCount); }
std::uint64_t AffineLayout::fileBytes() const { return fileBytesOf(firstPageOffset, pagedBytes()); }

// The second addition runs only if the first fitted, so an overflow in either ends in the same
// refusal.
std::int64_t AffineLayout::rowBytes() const {
    std::optional<std::int64_t> sum = checkedAdd(rowPackedBytes, rowScaleBytes);
    if (sum) sum = checkedAdd(*sum, rowBiasBytes);
    return require(sum, "row bytes");
}

std::int64_t AffineLayout::padBytesPerPage() const {
    return pageBytes - require(checkedMultiply(rowsPerPage, rowBytes()), "page bytes in use");
}

std::uint64_t AffineLayout::pageOffset(std::uint64_t page) const {
    return pageOffsetOf(page, pageCount, pageBytes, firstPageOffset);
}

AffineRowLocation AffineLayout::location(std::uint64_t row) const {
    PageSlot at = pageSlotOf(row, rowBase, partRows, rowsPerPage, pageCount);
    AffineRowLocation location;
    location.page = at.page;
    location.pageOffset = pageOffset(at.page);
    location.packedOffsetInPage = sliceAt(0, at.slot, rowPackedBytes);
    // Unlike Layout, the block starts are stored fields here. With 512 packed and 64 scale bytes a
    // row and blocks at 3072 and 3456, slot 4 has its values at 2048, scales at 3328 and biases at
    // 3712.
    location.scaleOffsetInPage = sliceAt(scaleOffsetInPage, at.slot, rowScaleBytes);
    location.biasOffsetInPage = sliceAt(biasOffsetInPage, at.slot, rowBiasBytes);
    return location;
}

// Lists the file offset of each page needed for the given rows, ascending and without repeats, so
// rows sharing a page cost one read. Rows may come in any order or repeat; no rows give an empty
// list, and one row outside the part throws for the whole call.
std::vector<std::uint64_t> pageOffsets(const Layout& layout, std::span<const std::uint64_t> rows) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(rows.size());
    for (std::uint64_t row : rows) {
        offsets.push_back(layout.location(row).pageOffset);
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

}  // namespace corvane::EngramRowPageContainer
