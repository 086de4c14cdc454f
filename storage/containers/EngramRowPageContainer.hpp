// The engram row-page container ("CRVNENG1"): one slice ("part") of a large row table, its
// rows' quantized bytes blocked into fixed-size pages behind a 16 KiB header, so that any row
// is one aligned positional read of its page. Version 1 holds FP8 rows (E4M3 values and E8M0
// scales), version 2 affine rows (packed values with bfloat16 scales and biases); each has its
// own reader. Rows are handed back as raw bytes and never decoded here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/containers/EngramContainerError.hpp"
#include "storage/containers/TileEncoding.hpp"

namespace corvane::EngramRowPageContainer {

inline constexpr std::string_view magic = "CRVNENG1";
inline constexpr std::uint32_t version = 1;
inline constexpr std::array<std::uint32_t, 1> supportedVersions{1};
inline constexpr std::uint32_t affineVersion = 2;
inline constexpr std::uint32_t affineWeightDType = 1;
inline constexpr std::int64_t headerBytes = 16384;
inline constexpr std::int64_t pageAlignment = 4096;
inline constexpr std::array<std::int64_t, 6> affineBitWidths{2, 3, 4, 5, 6, 8};

enum class ValueDType : std::uint32_t { fp8E4M3 = 0 };
enum class ScaleDType : std::uint32_t { uint8E8M0 = 0 };

inline constexpr std::array<ValueDType, 1> allValueDTypes{ValueDType::fp8E4M3};
inline constexpr std::array<ScaleDType, 1> allScaleDTypes{ScaleDType::uint8E8M0};

std::optional<ValueDType> valueDTypeFromCode(std::uint32_t code);
std::optional<ScaleDType> scaleDTypeFromCode(std::uint32_t code);
// "fp8-e4m3" and "uint8-e8m0".
std::string_view name(ValueDType type);
std::string_view name(ScaleDType type);

struct RowLocation {
    std::uint64_t page = 0;
    std::uint64_t pageOffset = 0;  // file offset of the page
    std::int64_t valueOffsetInPage = 0;
    std::int64_t scaleOffsetInPage = 0;
    friend bool operator==(const RowLocation&, const RowLocation&) = default;
};

struct AffineRowLocation {
    std::uint64_t page = 0;
    std::uint64_t pageOffset = 0;
    std::int64_t packedOffsetInPage = 0;
    std::int64_t scaleOffsetInPage = 0;
    std::int64_t biasOffsetInPage = 0;
    friend bool operator==(const AffineRowLocation&, const AffineRowLocation&) = default;
};

struct Row {
    std::uint64_t row = 0;  // the table row asked for
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> scales;
    friend bool operator==(const Row&, const Row&) = default;
};

struct AffineRow {
    std::uint64_t row = 0;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> scales;
    std::vector<std::uint8_t> biases;
    friend bool operator==(const AffineRow&, const AffineRow&) = default;
};

// The layout of a version-1 (FP8) part. Derived values and row mapping of a layout that did
// not come from the parser are checked: a layout they cannot serve is refused with an
// EngramContainerError rather than read out of bounds.
struct Layout {
    std::uint64_t tableRows = 0;
    std::uint64_t rowBase = 0;
    std::uint64_t partRows = 0;
    std::int64_t rowValueBytes = 0;
    std::int64_t rowScaleBytes = 0;
    std::int64_t pageBytes = 0;
    std::int64_t rowsPerPage = 0;
    std::uint64_t pageCount = 0;
    std::uint64_t firstPageOffset = 0;
    ValueDType valueDType = ValueDType::fp8E4M3;
    ScaleDType scaleDType = ScaleDType::uint8E8M0;
    std::int64_t scaleGroupSize = 0;
    std::int64_t partIndex = 0;

    std::uint64_t rowEnd() const;
    bool contains(std::uint64_t row) const;
    std::uint64_t pagedBytes() const;
    std::uint64_t fileBytes() const;
    std::int64_t padBytesPerPage() const;
    // rowsPerPage x rowValueBytes: where the scale block starts in a page.
    std::int64_t scaleOffsetInPage() const;

    RowLocation location(std::uint64_t row) const;
    std::uint64_t pageOffset(std::uint64_t page) const;

    friend bool operator==(const Layout&, const Layout&) = default;
};

// The layout of a version-2 (affine) part; checked like Layout.
struct AffineLayout {
    std::uint64_t tableRows = 0;
    std::uint64_t rowBase = 0;
    std::uint64_t partRows = 0;
    std::int64_t rowValues = 0;
    std::int64_t bits = 0;
    std::int64_t groupSize = 0;
    std::int64_t rowPackedBytes = 0;
    std::int64_t rowScaleBytes = 0;
    std::int64_t rowBiasBytes = 0;
    std::int64_t pageBytes = 0;
    std::int64_t rowsPerPage = 0;
    std::uint64_t pageCount = 0;
    std::uint64_t firstPageOffset = 0;
    TileScaleDType scaleDType = TileScaleDType::bfloat16;
    std::int64_t partIndex = 0;
    std::int64_t scaleOffsetInPage = 0;
    std::int64_t biasOffsetInPage = 0;

    std::uint64_t rowEnd() const;
    bool contains(std::uint64_t row) const;
    std::uint64_t pagedBytes() const;
    std::uint64_t fileBytes() const;
    std::int64_t padBytesPerPage() const;
    // rowPackedBytes + rowScaleBytes + rowBiasBytes.
    std::int64_t rowBytes() const;

    AffineRowLocation location(std::uint64_t row) const;
    std::uint64_t pageOffset(std::uint64_t page) const;

    friend bool operator==(const AffineLayout&, const AffineLayout&) = default;
};

// Checks a version-1 header (the first 16384 bytes; further bytes are ignored).
Layout parseHeader(std::span<const std::uint8_t> bytes);
// Checks a version-2 header.
AffineLayout parseAffineHeader(std::span<const std::uint8_t> bytes);

// The pages must end within a signed 64-bit file offset; malformedHeader otherwise.
void checkPageExtent(std::uint64_t pageCount, std::int64_t pageBytes, std::uint64_t firstPageOffset);

// One positional read of the 16384 header bytes at offset 0; anything short is truncated.
std::vector<std::uint8_t> readHeaderBytes(int descriptor, const std::string& path);
// The file's length must equal `describedLength` exactly.
void checkFileLength(int descriptor, const std::string& path, std::uint64_t describedLength);

// Header, parse and length check through a caller's descriptor, which stays open.
Layout readLayout(int descriptor, const std::string& path);
AffineLayout readAffineLayout(int descriptor, const std::string& path);
// The same through a descriptor of their own, closed on every outcome.
Layout open(const std::string& path);
AffineLayout openAffine(const std::string& path);

// Row reads: each distinct page is read once, in ascending file order; results follow the
// request order, one entry per request. A failure returns nothing.
Row readRow(int descriptor, const std::string& path, const Layout& layout, std::uint64_t row);
std::vector<Row> readRows(int descriptor, const std::string& path, const Layout& layout,
                          std::span<const std::uint64_t> rows);
AffineRow readAffineRow(int descriptor, const std::string& path, const AffineLayout& layout, std::uint64_t row);
std::vector<AffineRow> readAffineRows(int descriptor, const std::string& path, const AffineLayout& layout,
                                      std::span<const std::uint64_t> rows);
// The row cut out of its page (the layout's page at location(row).pageOffset, all pageBytes of
// it, read by the caller): throws geometryUnsupported for a page of another size and "row <r>
// reaches outside its <pageBytes>-byte page" where the layout places a part of the row past it.
AffineRow affineRowInPage(const AffineLayout& layout, std::uint64_t row, std::span<const std::uint8_t> page);

// The distinct page offsets that readRows makes for these rows, ascending.
std::vector<std::uint64_t> pageOffsets(const Layout& layout, std::span<const std::uint64_t> rows);

}  // namespace corvane::EngramRowPageContainer
