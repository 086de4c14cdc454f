// Parsing and checking of the engram part headers, version 1 (FP8 rows) and version 2
// (affine rows).
#include <algorithm>
#include <limits>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/text/EscapedExcerpt.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "storage/containers/HeaderFields.hpp"

namespace corvane::EngramRowPageContainer {
namespace {

using containers::loadU32;
using containers::loadU64;

// Turns the raw header bytes of an engram part into a Layout or AffineLayout, or throws an
// EngramContainerError that says which rule was broken. Both parsers first pass through headerOf
// for length and magic, then check the version, since the meaning of the later bytes depends on
// it. Stored fields that follow from others are recomputed and compared, never taken on their own
// word. The layout is filled in only after the last check, so a caller never receives a partly
// checked one. The parsers share no state and read nothing but the given bytes.
constexpr auto kHeaderSize = static_cast<std::size_t>(headerBytes);
// The end of the pages must fit a signed 64-bit file offset, which is half the range of the
// unsigned arithmetic used to compute it.
constexpr std::uint64_t kOffsetLimit = std::numeric_limits<std::int64_t>::max();

// Field offsets shared by both versions.
constexpr std::size_t kVersionAt = 8;
// Offsets are in bytes from the start of the header. Fields read with loadU32 take 4 bytes and
// those read with loadU64 take 8, so a new field must leave that much room before the next.
constexpr std::size_t kHeaderBytesAt = 12;
constexpr std::size_t kTableRowsAt = 16;
constexpr std::size_t kRowBaseAt = 24;
constexpr std::size_t kPartRowsAt = 32;
constexpr std::size_t kRowValueBytesAt = 40;  // rowPackedBytes in version 2
constexpr std::size_t kRowScaleBytesAt = 44;
constexpr std::size_t kPageBytesAt = 48;
constexpr std::size_t kRowsPerPageAt = 52;
constexpr std::size_t kPageCountAt = 56;
constexpr std::size_t kFirstPageAt = 64;
constexpr std::size_t kValueDTypeAt = 72;  // weight dtype in version 2
constexpr std::size_t kScaleDTypeAt = 76;
constexpr std::size_t kGroupSizeAt = 80;
constexpr std::size_t kPartIndexAt = 84;
// Version 1 reserved bytes.
constexpr std::size_t kReservedV1At = 88;
// Version 2 fields.
constexpr std::size_t kBitsAt = 88;
constexpr std::size_t kRowValuesAt = 92;
constexpr std::size_t kRowBiasBytesAt = 96;
constexpr std::size_t kScaleOffsetAt = 100;
constexpr std::size_t kBiasOffsetAt = 104;
constexpr std::size_t kReservedV2At = 108;

// Returns a view of exactly the header, without copying, so the caller's buffer must outlive it.
// Longer input is accepted.
std::span<const std::uint8_t> headerOf(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) {
        throw EngramContainerError::malformedHeader("header is " + std::to_string(bytes.size()) +
                                                    " bytes; the format reserves 16384");
    }
    // Cut to the header length so that the later checks for zero bytes do not run on into page
    // data when the caller passes more than the header.
    bytes = bytes.first(kHeaderSize);
    // Compared as bytes; a mismatch is quoted escaped, so garbage never reaches a terminal raw.
    const std::string_view found(reinterpret_cast<const char*>(bytes.data()), magic.size());
    if (found != magic) {
        throw EngramContainerError::badMagic(escapedExcerpt(found));
    }
    return bytes;
}

// Being [[noreturn]], it lets the parsers use an optional or a divisor right after the check that
// calls it.
[[noreturn]] void unsupportedGeometry(const std::string& detail) {
    throw EngramContainerError::geometryUnsupported(detail);
}

// Requires a non-empty part lying wholly inside a non-empty table. A part may end exactly at the
// table's end: rows 90 to 99 of a 100-row table have rowBase 90 and partRows 10, and the end of
// 100 passes.
void checkPartRows(std::uint64_t tableRows, std::uint64_t rowBase, std::uint64_t partRows) {
    if (tableRows == 0 || partRows == 0) {
        unsupportedGeometry("a table and a part must both have rows");
    }
    // The checked sum matters for a rowBase near the 64-bit maximum, where a wrapped end would
    // look small and pass. The message prints the sum unevaluated for the same reason.
    auto end = checkedAdd(rowBase, partRows);
    if (!end || *end > tableRows) {
        unsupportedGeometry("part rows [" + std::to_string(rowBase) + ", " + std::to_string(rowBase) + "+" +
                            std::to_string(partRows) + ") fall outside a table of " + std::to_string(tableRows));
    }
}

// Zero is tested first because the last term divides by pageBytes. That term keeps the first page,
// which starts right after the header, on a page boundary of the file.
bool isAlignedPageSize(std::uint32_t pageBytes) {
    return pageBytes > 0 && pageBytes % pageAlignment == 0 && kHeaderSize % pageBytes == 0;
}

}  // namespace

// Empty for an unknown code, so that the parser can quote the number in its refusal.
std::optional<ValueDType> valueDTypeFromCode(std::uint32_t code) {
    if (code == 0) return ValueDType::fp8E4M3;
    return std::nullopt;
}

std::optional<ScaleDType> scaleDTypeFromCode(std::uint32_t code) {
    if (code == 0) return ScaleDType::uint8E8M0;
    return std::nullopt;
}

// The argument is ignored because valueDTypeFromCode yields a single type; a second one needs a
// choice here as well as there.
std::string_view name(ValueDType) { return "fp8-e4m3"; }
std::string_view name(ScaleDType) { return "uint8-e8m0"; }

// Refuses pages whose end passes the largest file offset. With 4096-byte pages, 2^52 pages
// overflow the product itself, while 2^51 pages give 2^63, which fits 64 bits but is over the
// limit.
void checkPageExtent(std::uint64_t pageCount, std::int64_t pageBytes, std::uint64_t firstPageOffset) {
    std::optional<std::uint64_t> end;
    // A negative page size leaves end empty, so it ends in the same refusal as an overflow instead
    // of being cast to a huge value.
    if (pageBytes >= 0) {
        if (auto paged = checkedMultiply(pageCount, static_cast<std::uint64_t>(pageBytes))) {
            end = checkedAdd(firstPageOffset, *paged);
        }
    }
    if (!end || *end > kOffsetLimit) {
        throw EngramContainerError::malformedHeader(std::to_string(pageCount) + " pages of " +
                                                    std::to_string(pageBytes) + " bytes after " +
                                                    std::to_string(firstPageOffset) + " do not fit in a file offset");
    }
}

// Parses an FP8 header. The checks are ordered by dependence: page size before row size, row size
// before rows per page, and rows per page before page count, so each division below has a divisor
// already known to be non-zero.
Layout parseHeader(std::span<const std::uint8_t> bytes) {
    bytes = headerOf(bytes);
    // Read before any other field because the same bytes differ by version: offset 88 starts the
    // reserved area here but holds the bit width in an affine header.
    const std::uint32_t declared = loadU32(bytes, kVersionAt);
    if (std::find(supportedVersions.begin(), supportedVersions.end(), declared) == supportedVersions.end()) {
        throw EngramContainerError::unsupportedVersion(declared);
    }
    const std::uint32_t headerLength = loadU32(bytes, kHeaderBytesAt);
    if (headerLength != headerBytes) {
        throw EngramContainerError::malformedHeader("headerBytes " + std::to_string(headerLength) + " is not 16384");
    }
    // Non-zero bytes here would carry something this parser does not know, so they are refused
    // rather than ignored.
    if (!containers::allZeroFrom(bytes, kReservedV1At)) {
        throw EngramContainerError::malformedHeader("reserved header bytes are not zero");
    }
    const std::uint32_t valueCode = loadU32(bytes, kValueDTypeAt);
    const auto valueType = valueDTypeFromCode(valueCode);
    if (!valueType) {
        unsupportedGeometry("value dtype " + std::to_string(valueCode) + " is unknown");
    }
    const std::uint32_t scaleCode = loadU32(bytes, kScaleDTypeAt);
    const auto scaleType = scaleDTypeFromCode(scaleCode);
    if (!scaleType) {
        unsupportedGeometry("scale dtype " + std::to_string(scaleCode) + " is unknown");
    }
    const std::uint64_t tableRows = loadU64(bytes, kTableRowsAt);
    const std::uint64_t rowBase = loadU64(bytes, kRowBaseAt);
    const std::uint64_t partRows = loadU64(bytes, kPartRowsAt);
    checkPartRows(tableRows, rowBase, partRows);

    const std::uint32_t rowValueBytes = loadU32(bytes, kRowValueBytesAt);
    const std::uint32_t rowScaleBytes = loadU32(bytes, kRowScaleBytesAt);
    if (rowValueBytes == 0 || rowScaleBytes == 0) {
        unsupportedGeometry("a row needs both value and scale bytes");
    }
    const std::uint32_t pageBytes = loadU32(bytes, kPageBytesAt);
    if (pageBytes == 0 || pageBytes % pageAlignment != 0) {
        unsupportedGeometry("pageBytes " + std::to_string(pageBytes) +
                            " must be a positive multiple of 4096 so a page is one aligned read");
    }
    // The page size must divide the header too: 12288 is a multiple of 4096, yet pages of that
    // size starting at 16384 would not sit on multiples of 12288.
    if (kHeaderSize % pageBytes != 0) {
        unsupportedGeometry("a 16384-byte header is not a whole number of " + std::to_string(pageBytes) +
                            "-byte pages, so no page in the file is aligned");
    }
    // Widened before adding, since two large 32-bit sizes could wrap to a small sum and pass the
    // fit check.
    const std::uint64_t rowBytes = std::uint64_t{rowValueBytes} + rowScaleBytes;
    if (rowBytes > pageBytes) {
        unsupportedGeometry("a " + std::to_string(rowBytes) + "-byte row does not fit in a " +
                            std::to_string(pageBytes) + "-byte page, so no single aligned read can return it");
    }
    const std::uint32_t rowsPerPage = loadU32(bytes, kRowsPerPageAt);
    // Rows per page is fixed by the sizes, not chosen by the writer. A row of 1024 value and 32
    // scale bytes takes 1056, so a 4096-byte page must declare 3 rows and leaves 928 bytes over.
    // The fit check above keeps this at 1 or more.
    const std::uint64_t densest = pageBytes / rowBytes;
    if (rowsPerPage != densest) {
        unsupportedGeometry("rowsPerPage " + std::to_string(rowsPerPage) + " is not the densest packing " +
                            std::to_string(densest) + " for a " + std::to_string(rowValueBytes) + "+" +
                            std::to_string(rowScaleBytes) + " byte row in " + std::to_string(pageBytes) + " bytes");
    }
    const std::uint32_t scaleGroupSize = loadU32(bytes, kGroupSizeAt);
    if (scaleGroupSize == 0) {
        unsupportedGeometry("scaleGroupSize must be positive");
    }
    // Each scale byte covers one group of value bytes: 1024 values with 32 scales require a group
    // size of 32. The product is taken in 64 bits so it cannot wrap into a false match.
    if (std::uint64_t{rowValueBytes} != std::uint64_t{rowScaleBytes} * scaleGroupSize) {
        unsupportedGeometry(std::to_string(rowValueBytes) + " value bytes over " + std::to_string(rowScaleBytes) +
                            " scales is not a group of " + std::to_string(scaleGroupSize));
    }
    const std::uint64_t pageCount = loadU64(bytes, kPageCountAt);
    // The last page may be partly filled: 10 rows at 3 a page need 4 pages.
    const std::uint64_t neededPages = ceilingDivide<std::uint64_t>(partRows, rowsPerPage);
    if (pageCount != neededPages) {
        throw EngramContainerError::malformedHeader(
            "pageCount " + std::to_string(pageCount) + " contradicts " + std::to_string(partRows) + " rows at " +
            std::to_string(rowsPerPage) + " per page (" + std::to_string(neededPages) + ")");
    }
    const std::uint64_t firstPageOffset = loadU64(bytes, kFirstPageAt);
    if (firstPageOffset != kHeaderSize) {
        throw EngramContainerError::malformedHeader("firstPageOffset " + std::to_string(firstPageOffset) +
                                                    " is not 16384");
    }
    checkPageExtent(pageCount, pageBytes, kHeaderSize);

    Layout layout;
    layout.tableRows = tableRows;
    layout.rowBase = rowBase;
    layout.partRows = partRows;
    layout.rowValueBytes = rowValueBytes;
    layout.rowScaleBytes = rowScaleBytes;
    layout.pageBytes = pageBytes;
    layout.rowsPerPage = rowsPerPage;
    layout.pageCount = pageCount;
    layout.firstPageOffset = kHeaderSize;
    layout.valueDType = *valueType;
    layout.scaleDType = *scaleType;
    layout.scaleGroupSize = scaleGroupSize;
    // Copied as stored; no check ties it to rowBase or partRows, so it should not be used to work
    // out which rows the part holds.
    layout.partIndex = loadU32(bytes, kPartIndexAt);
    return layout;
}

// Parses an affine header. The geometry is derived from rowValues, bits, groupSize, pageBytes and
// partRows, and the stored sizes and offsets only have to agree with it.
AffineLayout parseAffineHeader(std::span<const std::uint8_t> bytes) {
    bytes = headerOf(bytes);
    const std::uint32_t declared = loadU32(bytes, kVersionAt);
    if (declared != affineVersion) {
        throw EngramContainerError::unsupportedVersion(declared);
    }
    const std::uint32_t headerLength = loadU32(bytes, kHeaderBytesAt);
    const std::uint64_t firstPageOffset = loadU64(bytes, kFirstPageAt);
    if (headerLength != headerBytes || firstPageOffset != kHeaderSize) {
        throw EngramContainerError::malformedHeader("headerBytes " + std::to_string(headerLength) +
                                                    " or firstPageOffset " + std::to_string(firstPageOffset) +
                                                    " is not 16384");
    }
    const std::uint32_t weightType = loadU32(bytes, kValueDTypeAt);
    if (weightType != affineWeightDType) {
        unsupportedGeometry("weight dtype " + std::to_string(weightType) + " is not affine (1)");
    }
    // The reserved area starts later than in version 1, because offsets 88 to 107 hold the affine
    // fields.
    if (!containers::allZeroFrom(bytes, kReservedV2At)) {
        throw EngramContainerError::malformedHeader("reserved header bytes are not zero");
    }
    const std::uint32_t bits = loadU32(bytes, kBitsAt);
    // The width is brace-converted to the list's signed 64-bit type, so the comparison has no
    // mixed signs or narrowing.
    if (std::find(affineBitWidths.begin(), affineBitWidths.end(), std::int64_t{bits}) == affineBitWidths.end()) {
        std::string widths;
        for (std::int64_t w : affineBitWidths) {
            if (!widths.empty()) widths += ", ";
            widths += std::to_string(w);
        }
        unsupportedGeometry("bits " + std::to_string(bits) + " is not an affine width " + widths);
    }
    const std::uint32_t scaleCode = loadU32(bytes, kScaleDTypeAt);
    if (scaleCode != rawValue(TileScaleDType::bfloat16)) {
        unsupportedGeometry("scale dtype " + std::to_string(scaleCode) + " is not bfloat16 (2)");
    }
    const std::uint32_t groupSize = loadU32(bytes, kGroupSizeAt);
    const std::uint32_t rowValues = loadU32(bytes, kRowValuesAt);
    // The zero group size is tested first, since the remainder would otherwise divide by zero.
    // Once this passes, a row has at least one group.
    if (groupSize == 0 || rowValues == 0 || rowValues % groupSize != 0) {
        unsupportedGeometry(std::to_string(rowValues) + " values a row are not whole groups of " +
                            std::to_string(groupSize));
    }
    // Packed rows are made of whole 32-bit words: 1024 values at 4 bits are 4096 bits or 128
    // words, while 12 values at 4 bits are 48 bits and are refused.
    if ((std::uint64_t{rowValues} * bits) % 32 != 0) {
        unsupportedGeometry(std::to_string(rowValues) + " values at " + std::to_string(bits) +
                            " bits are not a whole number of uint32 words");
    }
    const std::uint32_t pageBytes = loadU32(bytes, kPageBytesAt);
    if (!isAlignedPageSize(pageBytes)) {
        unsupportedGeometry("pageBytes " + std::to_string(pageBytes) +
                            " is not an aligned read that divides the 16384-byte header");
    }
    // The geometry as rowValues, bits, groupSize, pageBytes and partRows define it.
    const std::uint64_t groups = rowValues / groupSize;
    // Exact, because the word check above makes the bit count a multiple of 32. For 1024 values at
    // 4 bits in groups of 32, packed is 512 bytes, groups 32, scale 64 and rowBytes 640.
    const std::uint64_t packed = std::uint64_t{rowValues} * bits / 8;
    const std::uint64_t scale = 2 * groups;
    // Each group costs 4 bytes beyond the packed values: 2 for its scale and 2 for its bias.
    const std::uint64_t rowBytes = packed + 4 * groups;
    // Also guarantees at least one row per page, which the page count below divides by.
    if (rowBytes > pageBytes) {
        unsupportedGeometry("a " + std::to_string(rowBytes) + "-byte row does not fit in a " +
                            std::to_string(pageBytes) + "-byte page");
    }
    const std::uint64_t tableRows = loadU64(bytes, kTableRowsAt);
    const std::uint64_t rowBase = loadU64(bytes, kRowBaseAt);
    const std::uint64_t partRows = loadU64(bytes, kPartRowsAt);
    checkPartRows(tableRows, rowBase, partRows);

    const std::uint64_t rows = pageBytes / rowBytes;
    // A page holds three blocks in turn: the packed values of its rows, then their scales, then
    // their biases. With 640-byte rows in a 4096-byte page there are 6 rows, scales start at 6 *
    // 512 = 3072 and biases at 3072 + 6 * 64 = 3456. The biases end at 3840, leaving 256 bytes
    // unused, and 100 rows take 17 pages.
    const std::uint64_t scaleAt = rows * packed;
    const std::uint64_t biasAt = scaleAt + rows * scale;
    const std::uint64_t derivedPages = ceilingDivide(partRows, rows);

    // The order here must match the derived array and the field names in the message below, or the
    // comparison and the printed lists would pair the wrong fields.
    const std::array<std::uint64_t, 6> stored{loadU32(bytes, kRowValueBytesAt), loadU32(bytes, kRowScaleBytesAt),
                                              loadU32(bytes, kRowBiasBytesAt),  loadU32(bytes, kRowsPerPageAt),
                                              loadU32(bytes, kScaleOffsetAt),   loadU32(bytes, kBiasOffsetAt)};
    const std::uint64_t pageCount = loadU64(bytes, kPageCountAt);
    // The bias size is checked against the stored scale size, as the format defines it.
    const bool agrees = stored[0] == packed && stored[1] == scale && stored[2] == stored[1] && stored[3] == rows &&
                        stored[4] == scaleAt && stored[5] == biasAt && pageCount == derivedPages;
    // All mismatches share one message showing both lists, so a reader can see which entry differs
    // without one text per field.
    if (!agrees) {
        const auto list = [](const std::array<std::uint64_t, 6>& values) {
            std::string text = "[";
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i > 0) text += ", ";
                text += std::to_string(values[i]);
            }
            return text + "]";
        };
        const std::array<std::uint64_t, 6> derived{packed, scale, scale, rows, scaleAt, biasAt};
        throw EngramContainerError::malformedHeader(
            "header fields (packed, scales, biases, rows a page, scale at, bias at) " + list(stored) + " and " +
            std::to_string(pageCount) + " pages contradict the geometry " + list(derived) + " and " +
            std::to_string(derivedPages) + " pages");
    }
    // The page count already matches partRows, but partRows can be large enough to push the end of
    // the pages past a file offset.
    checkPageExtent(pageCount, pageBytes, kHeaderSize);

    AffineLayout layout;
    layout.tableRows = tableRows;
    layout.rowBase = rowBase;
    layout.partRows = partRows;
    layout.rowValues = rowValues;
    layout.bits = bits;
    layout.groupSize = groupSize;
    // The casts to signed lose nothing: a row fits in a page, and pageBytes came from a 32-bit
    // field.
    layout.rowPackedBytes = static_cast<std::int64_t>(packed);
    layout.rowScaleBytes = static_cast<std::int64_t>(scale);
    layout.rowBiasBytes = static_cast<std::int64_t>(scale);
    layout.pageBytes = pageBytes;
    layout.rowsPerPage = static_cast<std::int64_t>(rows);
    layout.pageCount = pageCount;
    layout.firstPageOffset = kHeaderSize;
    layout.scaleDType = TileScaleDType::bfloat16;
    layout.partIndex = loadU32(bytes, kPartIndexAt);
    layout.scaleOffsetInPage = static_cast<std::int64_t>(scaleAt);
    layout.biasOffsetInPage = static_cast<std::int64_t>(biasAt);
    return layout;
}

}  // namespace corvane::EngramRowPageContainer
