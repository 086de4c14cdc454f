/*
 * Maps mode names to enum values and back, and decides which bit widths and group sizes affine
 * quantization accepts; parsing and naming must keep the same three spellings.
 */
#include "tensor/quantized/QuantizationMode.hpp"

namespace tensor {

std::optional<QuantizationMode> parseQuantizationMode(std::string_view text) {
    if (text == "affine") return QuantizationMode::affine;
    if (text == "mxfp4") return QuantizationMode::mxfp4;
    if (text == "mxfp8") return QuantizationMode::mxfp8;
    return std::nullopt;
}

std::string_view quantizationModeName(QuantizationMode mode) {
    switch (mode) {
        case QuantizationMode::affine:
            return "affine";
        case QuantizationMode::mxfp4:
            return "mxfp4";
        case QuantizationMode::mxfp8:
            return "mxfp8";
    }
    // Reached only when mode holds a number outside the three enumerators, since each case
    // returns.
    return "affine";
}

bool isSupportedAffineBits(int bits) {
    // 7 is rejected, so a plain range test cannot replace this list.
    return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

bool isSupportedAffineGroupSize(int groupSize) { return groupSize == 32 || groupSize == 64 || groupSize == 128; }

}  // namespace tensor
