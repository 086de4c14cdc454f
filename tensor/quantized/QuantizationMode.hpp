// Quantization modes of packed weight matrices and their fixed parameters: the mode
// names accepted by the quantized operations and the numeric codes written to export files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tensor {

enum class QuantizationMode : int32_t { affine = 0, mxfp4 = 1, mxfp8 = 2 };

// "affine", "mxfp4" or "mxfp8"; nullopt for any other text.
std::optional<QuantizationMode> parseQuantizationMode(std::string_view text);
std::string_view quantizationModeName(QuantizationMode mode);

// Values per packed uint32 word for a code width.
constexpr int64_t codesPerWord(int bits) { return 32 / bits; }

// Number of uint32 words holding `columns` codes of `bits` bits (columns a multiple of 32).
constexpr int64_t packedWords(int64_t columns, int bits) { return columns * bits / 32; }

// Microscaling formats have one scale per 32 values and fixed code widths.
constexpr int microscalingGroupSize = 32;
constexpr int microscalingBits(QuantizationMode mode) { return mode == QuantizationMode::mxfp8 ? 8 : 4; }

bool isSupportedAffineBits(int bits);
bool isSupportedAffineGroupSize(int groupSize);

}  // namespace tensor
