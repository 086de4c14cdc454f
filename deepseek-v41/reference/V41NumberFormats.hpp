// The number formats of the DeepSeek V4.1 float64 reference, decoded by tables and rounded from
// their definitions: E4M3FN and E2M1 codes, E8M0 scales, MXFP4 rows (E2M1 codes, eight to a
// little-endian 32-bit word, low nibble first, one E8M0 scale per 32 values) and bfloat16 with
// round-to-nearest-even on the float32 bits. Nothing of the array library is used.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::v41reference {

// E4M3FN: sign bit, 4 exponent bits (bias 7), 3 mantissa bits, no infinities; 0x7F and 0xFF are NaN.
extern const std::array<double, 256> e4m3fnValues;
// E2M1: bit 3 the sign, bits 0-2 index 0, 0.5, 1, 1.5, 2, 3, 4, 6.
extern const std::array<double, 16> e2m1Values;
// E8M0: 2^(s − 127); 0 is 2^-127 and 0xFF is NaN.
extern const std::array<double, 256> e8m0Values;

inline double decodeE4M3FN(std::uint8_t code) { return e4m3fnValues[code]; }
inline double decodeE2M1(std::uint8_t code) { return e2m1Values[code & 0xF]; }
inline double decodeE8M0(std::uint8_t code) { return e8m0Values[code]; }

// True for the two E4M3FN NaN codes (low seven bits all set).
inline bool isE4M3FNNaN(std::uint8_t code) { return (code & 0x7F) == 0x7F; }

// The E2M1 code nearest to v (ties to the even code, saturating at ±6); the sign of zero is kept.
std::uint8_t nearestE2M1Code(double v);
// The E2M1 value nearest to v by the same rule.
double nearestE2M1(double v);
// The finite E4M3FN code nearest to v (ties to the even code, saturating at ±448).
std::uint8_t nearestE4M3FNCode(double v);

// A non-negative value rounded to E4M3 precision without saturation: below 2^-6 to the nearest
// multiple of 2^-9, otherwise to 3 mantissa bits; ties to even. The value is taken as float32.
double roundToE4M3Precision(double a);

// bfloat16: the upper 16 bits of a float32.
double decodeBF16(std::uint16_t bits);
// The bfloat16 bits of v taken as float32, rounded to nearest with ties to the even bit pattern;
// NaN stays a quiet NaN.
std::uint16_t bf16Bits(double v);
// v taken as float32 and rounded to bfloat16.
double roundToBF16(double v);
// v rounded to float32.
inline double roundToFloat32(double v) { return static_cast<double>(static_cast<float>(v)); }

// A whole block-FP8 matrix [rows, cols] from its codes and its compact E8M0 grid
// [ceil(rows / block), ceil(cols / block)].
std::vector<double> decodeBlockFP8(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> grid,
                                   std::int64_t rows, std::int64_t cols, std::int64_t block);
// One MXFP4 row of `cols` values from its packed bytes (cols / 2) and its scales (cols / 32).
std::vector<double> decodeMXFP4Row(std::span<const std::uint8_t> packed, std::span<const std::uint8_t> scales,
                                   std::int64_t cols);
// E4M3FN rows with one E8M0 scale per 32 values (the engram rows): [rows, cols].
std::vector<double> decodeScaledE4M3Rows(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> scales,
                                         std::int64_t rows, std::int64_t cols);

}  // namespace corvane::v41reference
