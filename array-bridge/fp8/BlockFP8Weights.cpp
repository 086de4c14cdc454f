/*
 * Turns block-FP8 weight bytes and a compact scale grid into the two arrays handed to the
 * quantized operations. Both factories validate the geometry first, then run checkAndExpand, and
 * build the packed array only after that succeeds, so a thrown error leaves no half-built object.
 * Slices, products and dequantization reuse these two arrays without repeating the finiteness
 * checks. Packed words and expanded scales keep one row per output feature, which lets a row range
 * apply to both alike.
 */
#include "array-bridge/fp8/BlockFP8Weights.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "array-bridge/fp8/BlockFP8ScaleExpansion.hpp"
#include "array-bridge/text/BridgeText.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using std::to_string;

// Each mask repeats one byte pattern, so eight codes are tested in one addition. Clearing bit 7
// first makes 0xFF count like 0x7F and caps each byte's sum at 0x80; 0x7E only reaches 0x7F and
// passes.
constexpr std::uint64_t lowSevenBits = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highBits = 0x8080808080808080ull;

// Whether any byte of the word has its low seven bits all set: adding 1 to a byte's low
// seven bits carries into its high bit exactly then, and never into the next byte.
bool holdsNonFiniteCode(std::uint64_t word) { return (((word & lowSevenBits) + ones) & highBits) != 0; }

// Columns are counted in uint32 words, not codes: 8 rows of 64 weights give {8, 16}.
tensor::Shape wordShape(const BlockFP8Geometry& g) {
    return {static_cast<std::int32_t>(g.outFeatures), static_cast<std::int32_t>(g.inFeatures / 4)};
}

}  // namespace

// Checks nothing itself. The byte counts are separate arguments because rowSlice works out its own
// and passes a geometry with only the dimensions filled in.
BlockFP8Weights::BlockFP8Weights(tensor::array packed, tensor::array expandedScales, const BlockFP8Geometry& geometry,
                                 std::int64_t compactScaleBytes, std::int64_t expandedScaleBytes)
    : packed_(std::move(packed)),
      expandedScales_(std::move(expandedScales)),
      outFeatures_(geometry.outFeatures),
      inFeatures_(geometry.inFeatures),
      scaleBlockRows_(geometry.scaleBlockRows),
      scaleBlockColumns_(geometry.scaleBlockColumns),
      compactScaleBytes_(compactScaleBytes),
      expandedScaleBytes_(expandedScaleBytes) {}

// Tests 16 bytes per step and the remainder singly: 37 bytes give two chunks and five single
// bytes. Chunks run in ascending order, so the index returned is the lowest one; an empty span
// gives nullopt.
std::optional<std::int64_t> BlockFP8Weights::firstNonFiniteCode(std::span<const std::uint8_t> bytes) {
    const std::size_t whole = bytes.size() / 16 * 16;
    for (std::size_t chunk = 0; chunk < whole; chunk += 16) {
        std::uint64_t words[2];
        // Copying into words avoids reading the bytes through a uint64 pointer, which would need
        // 8-byte alignment.
        std::memcpy(words, bytes.data() + chunk, sizeof(words));
        if (!holdsNonFiniteCode(words[0]) && !holdsNonFiniteCode(words[1])) continue;
        // The word test only says that a bad byte is somewhere in the chunk; this second pass
        // finds which, independent of the machine's byte order.
        for (std::size_t i = chunk; i < chunk + 16; ++i) {
            if ((bytes[i] & 0x7F) == 0x7F) return static_cast<std::int64_t>(i);
        }
    }
    for (std::size_t i = whole; i < bytes.size(); ++i) {
        if ((bytes[i] & 0x7F) == 0x7F) return static_cast<std::int64_t>(i);
    }
    return std::nullopt;
}

tensor::array BlockFP8Weights::checkAndExpand(const BlockFP8Geometry& geometry,
                                              std::span<const std::uint8_t> packedBytes, std::int64_t packedByteCount,
                                              std::span<const std::uint8_t> compactScales, bool scanWeights) {
    // The constant-time count checks come before the scan, so a wrongly sized buffer is rejected
    // without being read. The error carries the given count first, then the required one.
    if (packedByteCount != geometry.packedBytes) {
        throw BlockFP8BridgeError(
            BlockFP8BridgeError::ByteCount{"packed weights", packedByteCount, geometry.packedBytes});
    }
    const auto compactCount = static_cast<std::int64_t>(compactScales.size());
    if (compactCount != geometry.compactScaleBytes) {
        throw BlockFP8BridgeError(
            BlockFP8BridgeError::ByteCount{"compact scales", compactCount, geometry.compactScaleBytes});
    }
    if (scanWeights) {
        if (const auto index = firstNonFiniteCode(packedBytes)) {
            throw BlockFP8BridgeError(
                BlockFP8BridgeError::NonFiniteWeight{*index, packedBytes[static_cast<std::size_t>(*index)]});
        }
    }
    // Non-finite scales are detected during expansion, so when both inputs are bad and the weights
    // are scanned, the weight error is the one reported.
    return BlockFP8ScaleExpansion::expand(compactScales, geometry, geometry.scaleBlockRows, geometry.outFeatures,
                                          geometry.inFeatures);
}

BlockFP8Weights BlockFP8Weights::adopt(const void* packedBase, std::int64_t packedByteCount,
                                       std::span<const std::uint8_t> compactScales, std::int64_t outFeatures,
                                       std::int64_t inFeatures, std::int64_t scaleBlockRows,
                                       std::int64_t scaleBlockColumns, PackedFinitenessCheck finiteness,
                                       ReleaseCallback releasePacked) {
    const BlockFP8Geometry geometry =
        BlockFP8Geometry::validate(outFeatures, inFeatures, scaleBlockRows, scaleBlockColumns);
    // A null base or a negative count becomes 0, because a negative value cast to size_t would
    // make an enormous span. The count check then compares that 0 with the geometry's size.
    const std::int64_t given = packedBase != nullptr ? std::max<std::int64_t>(packedByteCount, 0) : 0;
    const std::span<const std::uint8_t> packedBytes(static_cast<const std::uint8_t*>(packedBase),
                                                    static_cast<std::size_t>(given));
    tensor::array expanded =
        checkAndExpand(geometry, packedBytes, given, compactScales, finiteness == PackedFinitenessCheck::scan);
    // Only now, with every check passed, does the array take the bytes over.
    tensor::array packed(const_cast<void*>(packedBase), wordShape(geometry), tensor::uint32,
                         [release = std::move(releasePacked)](void*) {
                             // An empty callback is allowed. The array's pointer is ignored, so
                             // the callback must itself know what to release.
                             if (release) release();
                         });
    return BlockFP8Weights(std::move(packed), std::move(expanded), geometry, geometry.compactScaleBytes,
                           geometry.expandedScaleBytes);
}

BlockFP8Weights BlockFP8Weights::copying(std::span<const std::uint8_t> packedBytes,
                                         std::span<const std::uint8_t> compactScales, std::int64_t outFeatures,
                                         std::int64_t inFeatures, std::int64_t scaleBlockRows,
                                         std::int64_t scaleBlockColumns) {
    const BlockFP8Geometry geometry =
        BlockFP8Geometry::validate(outFeatures, inFeatures, scaleBlockRows, scaleBlockColumns);
    tensor::array expanded =
        checkAndExpand(geometry, packedBytes, static_cast<std::int64_t>(packedBytes.size()), compactScales, true);
    // The count check has already tied the buffer size to the geometry. The bytes move unchanged
    // in memory order, so each word equals the one adopt would see over the same bytes.
    std::vector<std::uint32_t> words(packedBytes.size() / 4, 0);
    std::memcpy(words.data(), packedBytes.data(), words.size() * 4);
    tensor::array packed(words.data(), wordShape(geometry), tensor::uint32);
    return BlockFP8Weights(std::move(packed), std::move(expanded), geometry, geometry.compactScaleBytes,
                           geometry.expandedScaleBytes);
}

BlockFP8Weights BlockFP8Weights::rowSlice(std::int64_t lower, std::int64_t upper, tensor::StreamOrDevice s) const {
    if (lower < 0 || upper <= lower || upper > outFeatures_) {
        throw BlockFP8BridgeError::invalidGeometry("row slice " + to_string(lower) + "..<" + to_string(upper) +
                                                   " is outside 0..<" + to_string(outFeatures_));
    }
    // Counts the scale blocks the range overlaps, partial ones included. With 16 rows per block,
    // rows 10..<40 give 39 / 16 - 10 / 16 + 1 = 3 blocks. Adjacent slices that share a block both
    // count it, so their compact sizes can add up to more than the whole.
    const std::int64_t touchedBlockRows = (upper - 1) / scaleBlockRows_ - lower / scaleBlockRows_ + 1;
    std::int64_t compact = 0;
    std::int64_t expanded = 0;
    if (__builtin_mul_overflow(touchedBlockRows, inFeatures_ / scaleBlockColumns_, &compact) ||
        __builtin_mul_overflow(upper - lower, inFeatures_ / 32, &expanded)) {
        throw BlockFP8BridgeError::invalidGeometry("row-slice scale accounting overflows Int");
    }
    // One row range serves both arrays because scales are already expanded per row, so a slice
    // need not start on a block boundary. The column end comes from each array, since their widths
    // differ.
    auto rows = [&](const tensor::array& a) {
        return tensor::slice(a, {static_cast<std::int32_t>(lower), 0}, {static_cast<std::int32_t>(upper), a.shape(1)},
                             s);
    };
    // Only the four fields the constructor reads are set; the byte counts travel separately.
    BlockFP8Geometry sliced;
    sliced.outFeatures = upper - lower;
    sliced.inFeatures = inFeatures_;
    sliced.scaleBlockRows = scaleBlockRows_;
    sliced.scaleBlockColumns = scaleBlockColumns_;
    return BlockFP8Weights(rows(packed_), rows(expandedScales_), sliced, compact, expanded);
}

tensor::array BlockFP8Weights::matmul(const tensor::array& x, tensor::StreamOrDevice s) const {
    // Rank is tested first, so a scalar or a plain vector is rejected before the last dimension is
    // read.
    if (x.ndim() < 2) {
        throw BlockFP8BridgeError::activation("shape " + BridgeText::shape(x.shape()) +
                                              " must have a matrix dimension");
    }
    if (x.shape(-1) != inFeatures_) {
        throw BlockFP8BridgeError::activation("last dimension " + to_string(x.shape(-1)) + " does not match " +
                                              to_string(inFeatures_) + " input features");
    }
    if (x.dtype() != tensor::float32 && x.dtype() != tensor::float16 && x.dtype() != tensor::bfloat16) {
        throw BlockFP8BridgeError::activation("dtype must be float32, float16, or bfloat16; got " +
                                              BridgeText::dtype(x.dtype()));
    }
    // The argument true selects the transposed weight; 32 and 8 are the columns per scale and the
    // bits per code. They must agree with how packed_ and expandedScales_ are laid out, and with
    // dequantized.
    return tensor::quantized_matmul(x, packed_, expandedScales_, std::nullopt, true, 32, 8, "mxfp8", s);
}

tensor::array BlockFP8Weights::dequantized(std::optional<tensor::Dtype> dtype, tensor::StreamOrDevice s) const {
    return tensor::dequantize(packed_, expandedScales_, std::nullopt, 32, 8, "mxfp8", dtype, s);
}

// The division drops a partial group: 4 rows of 100 columns give 4 x 3 = 12, and fewer than 32
// columns give 0 rather than nullopt.
std::optional<std::int64_t> BlockFP8Weights::expandedScaleByteCount(std::int64_t rows, std::int64_t inFeatures) {
    if (rows <= 0 || inFeatures <= 0) return std::nullopt;
    std::int64_t count = 0;
    if (__builtin_mul_overflow(rows, inFeatures / 32, &count)) return std::nullopt;
    return count;
}

}  // namespace corvane
