/*
 * Turns rows of floats into packed codes with one scale, and in affine mode one bias, per group,
 * and turns them back. quantizeRows loads a row as float32, codes it group by group with the
 * affine or microscaling helper, then packs the whole row; dequantizeRows reads each code and
 * rebuilds its value from the parameters of its group. Both find those parameters at row * groups
 * + group, so the two must agree on that layout. Rows go through parallelFor, and each row writes
 * only its own part of the outputs.
 */
#include "tensor/quantized/QuantizeRows.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor/quantized/AffineBitStream.hpp"
#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"

namespace tensor {
namespace {

// Rounds half to even and clamps into [0, top]; NaN becomes 0.
uint8_t clampedCode(float value, float top) {
    const float rounded = std::nearbyint(value);
    // The negated test also catches NaN, which a plain rounded < 0 would let through to the
    // integer cast.
    if (!(rounded >= 0.0f)) return 0;
    return static_cast<uint8_t>(std::min(rounded, top));
}

// Places the edge of larger magnitude at code 0 and adjusts the scale so that zero falls on a
// whole code. With bits=2, lo=-1 and hi=2, top is 3 and the first scale is 1; hi is the edge, so
// scale becomes -1, q0 -2 and bias 2. Then 2 gets code 0, 0 gets code 2 and -1 gets code 3.
void quantizeAffineGroup(const float* w, int groupSize, int bits, uint8_t* codes, float& scaleOut, float& biasOut) {
    const float top = static_cast<float>((1 << bits) - 1);
    float lo = w[0];
    float hi = w[0];
    for (int i = 1; i < groupSize; ++i) {
        lo = std::min(lo, w[i]);
        hi = std::max(hi, w[i]);
    }
    // The floor keeps the scale from being zero when all values of the group are equal.
    float scale = std::max((hi - lo) / top, 1e-7f);
    const bool lowEdge = std::fabs(lo) > std::fabs(hi);
    const float edge = lowEdge ? lo : hi;
    if (!lowEdge) scale = -scale;
    const float q0 = std::nearbyint(edge / scale);
    float bias = 0.0f;
    // q0 is zero for an all-zero group, where edge / q0 would be undefined; the floored scale and
    // a zero bias are kept instead.
    if (q0 != 0.0f) {
        scale = edge / q0;
        bias = edge;
    }
    for (int i = 0; i < groupSize; ++i) codes[i] = clampedCode((w[i] - bias) / scale, top);
    scaleOut = scale;
    biasOut = bias;
}

void quantizeMicroscalingGroup(QuantizationMode mode, const float* w, uint8_t* codes, uint8_t& scaleOut) {
    float amax = 0.0f;
    for (int i = 0; i < microscalingGroupSize; ++i) {
        const float magnitude = std::fabs(w[i]);
        // std::max(amax, NaN) would return amax, so NaN has to be carried along explicitly.
        amax = (std::isnan(magnitude) || std::isnan(amax)) ? NAN : std::max(amax, magnitude);
    }
    const bool fp4 = mode == QuantizationMode::mxfp4;
    const uint8_t s = encodeE8M0(amax, fp4 ? 6.0f : 448.0f);
    const float scale = decodeE8M0(s);
    for (int i = 0; i < microscalingGroupSize; ++i) {
        // Divides by the decoded scale because dequantizeRows multiplies by that same decoded
        // value.
        const float e = w[i] / scale;
        codes[i] = fp4 ? encodeE2M1(e) : encodeE4M3(e);
    }
    scaleOut = s;
}

}  // namespace

void quantizeRows(const QuantizeLayout& layout, const void* values, KernelScalar valueType, uint32_t* codes,
                  void* scales, void* biases) {
    const int64_t groups = layout.columns / layout.groupSize;
    // Columns are a multiple of 32, so each row starts on a word boundary: 64 columns of 3 bits
    // take 6 words.
    const int64_t wordsPerRow = packedWords(layout.columns, layout.bits);
    detail::parallelFor(layout.rows, [&](int64_t row) {
        std::vector<float> w(static_cast<size_t>(layout.columns));
        std::vector<uint8_t> rowCodes(static_cast<size_t>(layout.columns));
        loadScalars(values, valueType, row * layout.columns, layout.columns, w.data());
        for (int64_t g = 0; g < groups; ++g) {
            const int64_t at = g * layout.groupSize;
            const int64_t scaleIndex = row * groups + g;
            if (layout.mode == QuantizationMode::affine) {
                float scale = 0.0f;
                float bias = 0.0f;
                quantizeAffineGroup(w.data() + at, layout.groupSize, layout.bits, rowCodes.data() + at, scale, bias);
                storeScalar(scales, valueType, scaleIndex, scale);
                storeScalar(biases, valueType, scaleIndex, bias);
            } else {
                uint8_t s = 0;
                quantizeMicroscalingGroup(layout.mode, w.data() + at, rowCodes.data() + at, s);
                static_cast<uint8_t*>(scales)[scaleIndex] = s;
            }
        }
        packCodes(rowCodes.data(), layout.columns, layout.bits, codes + row * wordsPerRow);
    });
}

void dequantizeRows(const QuantizeLayout& layout, const uint32_t* codes, const void* scales, const void* biases,
                    KernelScalar scaleType, void* out, KernelScalar outType) {
    const int64_t groups = layout.columns / layout.groupSize;
    const int64_t wordsPerRow = packedWords(layout.columns, layout.bits);
    detail::parallelFor(layout.rows, [&](int64_t row) {
        const uint32_t* words = codes + row * wordsPerRow;
        for (int64_t j = 0; j < layout.columns; ++j) {
            // With 128 columns in groups of 64, row 3 and column 70 give slot 3 * 2 + 1 = 7.
            const int64_t group = row * groups + j / layout.groupSize;
            const uint32_t code = readCode(words, j, layout.bits);
            float value = 0.0f;
            if (layout.mode == QuantizationMode::affine) {
                const float scale = loadScalar(scales, scaleType, group);
                const float bias = loadScalar(biases, scaleType, group);
                const float product = roundTo(scale * static_cast<float>(code), scaleType);
                value = roundTo(product + bias, scaleType);
            } else {
                const float element = layout.mode == QuantizationMode::mxfp4 ? e2m1Values[code] : e4m3Values[code];
                value = element * decodeE8M0(static_cast<const uint8_t*>(scales)[group]);
            }
            storeScalar(out, outType, row * layout.columns + j, value);
        }
    });
}

}  // namespace tensor
