// Derived sizes of a tile geometry, each computed with overflow and divisor checks.
#include "storage/containers/TileGeometry.hpp"

#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/TileContainerError.hpp"

namespace corvane {
namespace {

// An empty value stands for a product that overflowed; `what` names the size being computed in the
// message.
std::int64_t required(std::optional<std::int64_t> value, const char* what) {
    if (!value) {
        throw TileContainerError::geometryUnsupported(std::string(what) + " does not fit in 64 bits");
    }
    return *value;
}

std::int64_t quotient(std::int64_t dividend, std::int64_t divisor, const char* what) {
    // Checked before dividing, so a default geometry, whose groupSize is 0, throws instead of
    // dividing by zero.
    if (divisor <= 0) {
        throw TileContainerError::geometryUnsupported(std::string(what) + " needs a positive divisor");
    }
    // A remainder is dropped: 100 columns in groups of 32 give 3.
    return dividend / divisor;
}

}  // namespace

// The parameters hide the members of the same name, so the default scale type is chosen from the
// quantMode argument.
TileGeometry::TileGeometry(std::int64_t rows, std::int64_t cols, std::int64_t groupSize, std::int64_t bits,
                           TileQuantMode quantMode, std::optional<TileScaleDType> scaleDType,
                           std::int64_t scaleBlockRows)
    : rows(rows),
      cols(cols),
      groupSize(groupSize),
      bits(bits),
      quantMode(quantMode),
      scaleDType(scaleDType.value_or(quantMode == TileQuantMode::affine ? TileScaleDType::bfloat16
                                                                        : TileScaleDType::uint8E8M0)),
      scaleBlockRows(scaleBlockRows) {}

std::int64_t TileGeometry::packedBytesPerTile() const {
    const char* what = "packed bytes per tile";
    std::int64_t elements = required(checkedMultiply(rows, cols), what);
    // The product is in bits and must itself fit before the division by 8. For 128 x 256 elements
    // of 4 bits it is 131072 bits, or 16384 bytes.
    return required(checkedMultiply(elements, bits), what) / 8;
}

std::int64_t TileGeometry::groupsPerRow() const { return quotient(cols, groupSize, "groups per row"); }

std::int64_t TileGeometry::scaleRows() const { return quotient(rows, scaleBlockRows, "scale rows"); }

std::int64_t TileGeometry::scaleBytesPerTile() const {
    const char* what = "scale bytes per tile";
    // With 128 rows, one row per scale block, and 256 columns in groups of 32, there are 128 x 8 =
    // 1024 scales; bfloat16 makes that 2048 bytes.
    std::int64_t scales = required(checkedMultiply(scaleRows(), groupsPerRow()), what);
    return required(checkedMultiply(scales, elementBytes(scaleDType)), what);
}

std::int64_t TileGeometry::biasBytesPerTile() const {
    // Other modes return 0 without computing the scale size, so they cannot throw here.
    return quantMode == TileQuantMode::affine ? scaleBytesPerTile() : 0;
}

bool TileGeometry::isCanonicalMXFP4() const {
    // Rows and columns play no part; only the encoding is compared.
    return quantMode == TileQuantMode::mxfp4 && bits == 4 && groupSize == 32 &&
           scaleDType == TileScaleDType::uint8E8M0 && scaleBlockRows == 1;
}

}  // namespace corvane
