// Reading engram parts: layouts through a descriptor or a path, and rows by whole-page
// positional reads.
#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "platform/files/PositionalIO.hpp"
#include "storage/containers/ContainerFiles.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::EngramRowPageContainer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Loads engram part layouts and rows through a file descriptor. A layout read fetches the
// fixed-size header, parses it and compares the file's length with the length the layout
// describes. A row read goes through readPlanned, which turns each requested row into a page
// offset and byte slices, loads the pages and copies the slices out. Slices are bounds-checked
// while planning, so the later cutting step does no checks of its own.
constexpr std::uint64_t kOffsetLimit = std::numeric_limits<std::int64_t>::max();

// One byte range of a row inside its page.
struct Slice {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// A requested row, located and sliced before anything is read.
template <std::size_t SliceCount>
struct PlannedRow {
    std::uint64_t row = 0;
    std::uint64_t pageOffset = 0;
    std::array<Slice, SliceCount> slices;
};

// Page buffers are sized from the layout, so a layout not produced by the parser is held to
// the parser's page sizes before anything is allocated.
void requireReadablePages(std::int64_t pageBytes) {
    // The test for zero must come first, because the last remainder divides by pageBytes. Sizes
    // 4096, 8192 and 16384 pass; 12288 is aligned but leaves 4096 of the header over, so it is
    // refused.
    if (pageBytes <= 0 || pageBytes % pageAlignment != 0 || headerBytes % pageBytes != 0) {
        throw EngramContainerError::geometryUnsupported("pageBytes " + std::to_string(pageBytes) +
                                                        " is not an aligned read that divides the 16384-byte header");
    }
}

template <std::size_t N>
void requireInsidePage(const PlannedRow<N>& planned, std::int64_t pageBytes) {
    for (const Slice& slice : planned.slices) {
        // The length is compared with the space left because offset + length could overflow. In a
        // 4096-byte page, offset 4000 with length 96 fits and length 97 does not.
        if (slice.offset < 0 || slice.length < 0 || slice.offset > pageBytes ||
            slice.length > pageBytes - slice.offset) {
            throw EngramContainerError::geometryUnsupported("row " + std::to_string(planned.row) +
                                                            " reaches outside its " + std::to_string(pageBytes) +
                                                            "-byte page");
        }
    }
}

Bytes readPage(int descriptor, const std::string& path, std::uint64_t offset, std::int64_t pageBytes) {
    // Layout offsets are unsigned while file offsets are signed 64-bit, so a larger value could
    // not be passed on intact.
    if (offset > kOffsetLimit) {
        throw EngramContainerError::malformedHeader("page offset " + std::to_string(offset) +
                                                    " is not representable by this process");
    }
    Bytes page(static_cast<std::size_t>(pageBytes));
    const PositionalTransfer read = preadFull(descriptor, page.data(), page.size(), offset);
    // The error number is tested before the byte count, so a failed read is reported with its
    // system error and not as a short transfer.
    if (read.errorNumber != 0) {
        throw StorageCoreError::posix("pread", path, read.errorNumber);
    }
    if (read.bytes != page.size()) {
        // Reports where the data stopped and how much is missing: 1000 bytes of a 4096-byte page
        // at 16384 give offset 17384 and 3096 bytes.
        throw StorageCoreError::shortTransfer("pread", path, offset + read.bytes,
                                              static_cast<std::int64_t>(page.size() - read.bytes), 0);
    }
    return page;
}

Bytes cut(std::span<const std::uint8_t> page, const Slice& slice) {
    // Unchecked: the slice must have passed requireInsidePage, and the page must be pageBytes
    // long. The bytes are copied, so a row outlives its page buffer.
    auto from = page.begin() + slice.offset;
    return Bytes(from, from + slice.length);
}

PlannedRow<2> plan(const Layout& layout, std::uint64_t row) {
    const RowLocation location = layout.location(row);
    // The slice order, values then scales, is a contract with rowFrom, which picks slices by
    // index.
    PlannedRow<2> planned{row,
                          location.pageOffset,
                          {Slice{location.valueOffsetInPage, layout.rowValueBytes},
                           Slice{location.scaleOffsetInPage, layout.rowScaleBytes}}};
    requireInsidePage(planned, layout.pageBytes);
    return planned;
}

PlannedRow<3> plan(const AffineLayout& layout, std::uint64_t row) {
    const AffineRowLocation location = layout.location(row);
    // The order here is packed, scales, biases, matching the three-slice rowFrom.
    PlannedRow<3> planned{row,
                          location.pageOffset,
                          {Slice{location.packedOffsetInPage, layout.rowPackedBytes},
                           Slice{location.scaleOffsetInPage, layout.rowScaleBytes},
                           Slice{location.biasOffsetInPage, layout.rowBiasBytes}}};
    requireInsidePage(planned, layout.pageBytes);
    return planned;
}

Row rowFrom(const PlannedRow<2>& planned, std::span<const std::uint8_t> page) {
    return Row{planned.row, cut(page, planned.slices[0]), cut(page, planned.slices[1])};
}

AffineRow rowFrom(const PlannedRow<3>& planned, std::span<const std::uint8_t> page) {
    return AffineRow{planned.row, cut(page, planned.slices[0]), cut(page, planned.slices[1]),
                     cut(page, planned.slices[2])};
}

// Locates every row first (the first failure ends the call before any read), reads each
// distinct page once in ascending offset order, then cuts the rows in request order.
template <typename RowT, typename LayoutT>
std::vector<RowT> readPlanned(int descriptor, const std::string& path, const LayoutT& layout,
                              std::span<const std::uint64_t> rows) {
    // An empty request returns before the layout is checked or the descriptor is used.
    if (rows.empty()) {
        return {};
    }
    requireReadablePages(layout.pageBytes);
    using Planned = decltype(plan(layout, std::uint64_t{}));
    std::vector<Planned> planned;
    planned.reserve(rows.size());
    for (std::uint64_t row : rows) {
        planned.push_back(plan(layout, row));
    }
    std::map<std::uint64_t, Bytes> pages;
    for (const Planned& p : planned) {
        // emplace ignores an offset already present, and the map keeps its keys sorted. Rows on
        // pages at 20480, 16384 and 20480 thus cause two reads, 16384 first. All loaded pages stay
        // in memory until the call returns.
        pages.emplace(p.pageOffset, Bytes{});
    }
    for (auto& [offset, page] : pages) {
        page = readPage(descriptor, path, offset, layout.pageBytes);
    }
    std::vector<RowT> result;
    result.reserve(planned.size());
    for (const Planned& p : planned) {
        // at() finds the page because each planned offset was inserted above. A row requested
        // twice gets two separate copies.
        result.push_back(rowFrom(p, pages.at(p.pageOffset)));
    }
    return result;
}

}  // namespace

std::vector<std::uint8_t> readHeaderBytes(int descriptor, const std::string& path) {
    Bytes header(static_cast<std::size_t>(headerBytes), 0);
    const std::uint64_t read = containers::readHeader(descriptor, header);
    if (read != header.size()) {
        throw EngramContainerError::truncated(path, header.size(), read);
    }
    return header;
}

void checkFileLength(int descriptor, const std::string& path, std::uint64_t describedLength) {
    const std::uint64_t size = containers::fileSize(descriptor, path);
    // A file longer than described is refused as well as a shorter one, with the same error
    // carrying both lengths.
    if (size != describedLength) {
        throw EngramContainerError::truncated(path, describedLength, size);
    }
}

Layout readLayout(int descriptor, const std::string& path) {
    Layout layout = parseHeader(readHeaderBytes(descriptor, path));
    checkFileLength(descriptor, path, layout.fileBytes());
    return layout;
}

AffineLayout readAffineLayout(int descriptor, const std::string& path) {
    AffineLayout layout = parseAffineHeader(readHeaderBytes(descriptor, path));
    checkFileLength(descriptor, path, layout.fileBytes());
    return layout;
}

Layout open(const std::string& path) {
    // The file object lives until the return expression is finished, so the descriptor is valid
    // during the read and is released even if parsing throws.
    containers::ReadOnlyFile file(path);
    return readLayout(file.descriptor(), path);
}

AffineLayout openAffine(const std::string& path) {
    containers::ReadOnlyFile file(path);
    return readAffineLayout(file.descriptor(), path);
}

Row readRow(int descriptor, const std::string& path, const Layout& layout, std::uint64_t row) {
    // The single argument is viewed as a one-element span. One request yields one result, so
    // front() has an element to return.
    return readPlanned<Row>(descriptor, path, layout, std::span<const std::uint64_t>(&row, 1)).front();
}

std::vector<Row> readRows(int descriptor, const std::string& path, const Layout& layout,
                          std::span<const std::uint64_t> rows) {
    return readPlanned<Row>(descriptor, path, layout, rows);
}

AffineRow readAffineRow(int descriptor, const std::string& path, const AffineLayout& layout, std::uint64_t row) {
    return readPlanned<AffineRow>(descriptor, path, layout, std::span<const std::uint64_t>(&row, 1)).front();
}

std::vector<AffineRow> readAffineRows(int descriptor, const std::string& path, const AffineLayout& layout,
                                      std::span<const std::uint64_t> rows) {
    return readPlanned<AffineRow>(descriptor, path, layout, rows);
}

AffineRow affineRowInPage(const AffineLayout& layout, std::uint64_t row, std::span<const std::uint8_t> page) {
    // A negative pageBytes is clamped to 0, since the cast would turn it into a huge number. Equal
    // sizes also make the bounds check in plan, which uses pageBytes, hold for the supplied page.
    if (page.size() != static_cast<std::uint64_t>(std::max<std::int64_t>(layout.pageBytes, 0))) {
        throw EngramContainerError::geometryUnsupported("a page of " + std::to_string(page.size()) + " bytes for a " +
                                                        std::to_string(layout.pageBytes) + "-byte page layout");
    }
    return rowFrom(plan(layout, row), page);
}

}  // namespace corvane::EngramRowPageContainer
