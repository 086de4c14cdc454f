/*
 * Builds the lookup tables once and decodes by indexing them, while rounding to E2M1 or E4M3FN
 * codes searches the same tables for the nearest magnitude, so both directions share one
 * definition of each value. The sign is split off before a search and put back as the code's top
 * bit. The bfloat16 functions work on float32 bits instead, and the matrix decoders check their
 * byte counts against the shape before multiplying each code by the scale it shares with its
 * neighbours.
 */
#include "deepseek-v41/reference/V41NumberFormats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::v41reference {

namespace {

constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();

std::array<double, 256> makeE4M3FN() {
    std::array<double, 256> table{};
    for (int code = 0; code < 256; ++code) {
        const int exponent = (code >> 3) & 0xF;
        const int mantissa = code & 7;
        // Exponent 0 holds the subnormals, mantissa · 2^-9, without the implicit 8. Code 0x7E has
        // exponent 15 and mantissa 6, so it gives 14 · 2^5 = 448, the largest finite value.
        double magnitude = exponent == 0 ? std::ldexp(mantissa, -9) : std::ldexp(8 + mantissa, exponent - 10);
        if ((code & 0x7F) == 0x7F) magnitude = quietNaN;
        table[static_cast<std::size_t>(code)] = (code & 0x80) ? -magnitude : magnitude;
    }
    return table;
}

std::array<double, 256> makeE8M0() {
    std::array<double, 256> table{};
    for (int code = 0; code < 255; ++code) table[static_cast<std::size_t>(code)] = std::ldexp(1.0, code - 127);
    table[255] = quietNaN;
    return table;
}

// The index of the magnitude in `grid` (ascending) nearest to a ≥ 0, ties to the even index,
// saturating at the last entry.
template <std::size_t N>
std::size_t nearestIndex(const std::array<double, N>& grid, std::size_t count, double a) {
    if (a >= grid[count - 1]) return count - 1;
    std::size_t upper = 0;
    while (upper < count && grid[upper] <= a) ++upper;
    if (upper == 0) return 0;
    const std::size_t lower = upper - 1;
    const double below = a - grid[lower];
    const double above = grid[upper] - a;
    if (below < above) return lower;
    if (above < below) return upper;
    // The index's parity is the code's last bit. In E2M1, 2.5 lies midway between index 4 (2) and
    // index 5 (3) and goes to 2, while 3.5 goes to index 6, which is 4.
    return lower % 2 == 0 ? lower : upper;
}

// Halves ties to even at integer precision.
double roundHalfEven(double v) { return std::nearbyint(v); }

}  // namespace

// Filled when this unit's globals are initialised, so a global in another unit must not decode
// through it in its own initialiser.
const std::array<double, 256> e4m3fnValues = makeE4M3FN();
const std::array<double, 16> e2m1Values{0.0,  0.5,  1.0,  1.5,  2.0,  3.0,  4.0,  6.0,
                                        -0.0, -0.5, -1.0, -1.5, -2.0, -3.0, -4.0, -6.0};
const std::array<double, 256> e8m0Values = makeE8M0();

std::uint8_t nearestE2M1Code(double v) {
    if (std::isnan(v)) throw std::invalid_argument("E2M1 rounding of NaN");
    const auto index = static_cast<std::uint8_t>(nearestIndex(e2m1Values, 8, std::fabs(v)));
    // Testing signbit rather than v < 0 keeps negative zero: -0.2 finds index 0 and becomes code
    // 8, which decodes to -0.0.
    return std::signbit(v) ? static_cast<std::uint8_t>(index | 0x8) : index;
}

double nearestE2M1(double v) { return decodeE2M1(nearestE2M1Code(v)); }

std::uint8_t nearestE4M3FNCode(double v) {
    if (std::isnan(v)) throw std::invalid_argument("E4M3FN rounding of NaN");
    // Codes 0 ..< 0x7F are the finite magnitudes in ascending order.
    const auto index = static_cast<std::uint8_t>(nearestIndex(e4m3fnValues, 0x7F, std::fabs(v)));
    return std::signbit(v) ? static_cast<std::uint8_t>(index | 0x80) : index;
}

double roundToE4M3Precision(double a) {
    const double x = roundToFloat32(a);
    // The negated comparison also rejects NaN, which a plain x < 0 would let through.
    if (!(x >= 0)) throw std::invalid_argument("E4M3 precision rounding needs a non-negative value");
    if (std::isinf(x)) return x;
    if (x < std::ldexp(1.0, -6)) return std::ldexp(roundHalfEven(std::ldexp(x, 9)), -9);
    int exponent = 0;
    const double fraction = std::frexp(x, &exponent);  // [0.5, 1): 4 significant bits are fraction·16
    // A carry needs no special case: 500 is 0.9765625 · 2^9, its scaled fraction 15.625 rounds to
    // 16, and 16 · 2^5 gives 512.
    return std::ldexp(roundHalfEven(fraction * 16), exponent - 4);
}

double decodeBF16(std::uint16_t bits) {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16));
}

std::uint16_t bf16Bits(double v) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    // Setting the quiet bit matters when a NaN's payload lies only in the low 16 bits: cutting
    // them off alone would leave the pattern of infinity.
    if (std::isnan(static_cast<float>(v))) return static_cast<std::uint16_t>((bits >> 16) | 0x0040);
    // Adds just under half a unit, plus one when the last kept bit is odd, so an exact half
    // carries only from an odd pattern: 0x3F808000 stays 0x3F80 while 0x3F818000 becomes 0x3F82.
    const std::uint32_t rounded = bits + 0x7FFF + ((bits >> 16) & 1);
    return static_cast<std::uint16_t>(rounded >> 16);
}

double roundToBF16(double v) { return decodeBF16(bf16Bits(v)); }

std::vector<double> decodeBlockFP8(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> grid,
                                   std::int64_t rows, std::int64_t cols, std::int64_t block) {
    // Rounding up gives a partial edge block its own scale: 300 columns with block 128 need 3 grid
    // columns.
    const std::int64_t gridColumns = (cols + block - 1) / block;
    const std::int64_t gridRows = (rows + block - 1) / block;
    if (static_cast<std::int64_t>(codes.size()) != rows * cols ||
        static_cast<std::int64_t>(grid.size()) != gridRows * gridColumns)
        throw std::invalid_argument("block-FP8 matrix bytes do not match its shape");
    std::vector<double> out(static_cast<std::size_t>(rows * cols));
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
            const auto scale = grid[static_cast<std::size_t>((r / block) * gridColumns + c / block)];
            out[static_cast<std::size_t>(r * cols + c)] =
                decodeE4M3FN(codes[static_cast<std::size_t>(r * cols + c)]) * decodeE8M0(scale);
        }
    return out;
}

std::vector<double> decodeMXFP4Row(std::span<const std::uint8_t> packed, std::span<const std::uint8_t> scales,
                                   std::int64_t cols) {
    if (cols % 32 != 0 || static_cast<std::int64_t>(packed.size()) != cols / 2 ||
        static_cast<std::int64_t>(scales.size()) != cols / 32)
        throw std::invalid_argument("MXFP4 row bytes do not match its width");
    std::vector<double> row(static_cast<std::size_t>(cols));
    for (std::int64_t j = 0; j < cols; ++j) {
        const std::uint8_t byte = packed[static_cast<std::size_t>(j / 2)];
        const auto code = static_cast<std::uint8_t>(j % 2 == 0 ? byte & 0xF : byte >> 4);
        row[static_cast<std::size_t>(j)] = decodeE2M1(code) * decodeE8M0(scales[static_cast<std::size_t>(j / 32)]);
    }
    return row;
}

std::vector<double> decodeScaledE4M3Rows(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> scales,
                                         std::int64_t rows, std::int64_t cols) {
    if (cols % 32 != 0 || static_cast<std::int64_t>(codes.size()) != rows * cols ||
        static_cast<std::int64_t>(scales.size()) != rows * (cols / 32))
        throw std::invalid_argument("scaled E4M3 rows do not match their shape");
    std::vector<double> out(codes.size());
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c)
            out[static_cast<std::size_t>(r * cols + c)] =
                decodeE4M3FN(codes[static_cast<std::size_t>(r * cols + c)]) *
                decodeE8M0(scales[static_cast<std::size_t>(r * (cols / 32) + c / 32)]);
    return out;
}

}  // namespace corvane::v41reference
