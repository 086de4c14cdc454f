// DeepSeek's low-precision references, shared by V4 and V4.1: activations quantised and at once
// dequantised in float32 (FP8 E4M3 per block of the last axis, FP4 E2M1 per block of 32, both with
// power-of-two block scales), the E2M1 snap, and the block-FP8 linear that feeds the FP8 round trip
// to the array bridge's product.
#pragma once

#include <cstdint>
#include <functional>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// s rounded up to a power of two by its bits (s when already one; not finite: unchanged).
tensor::array roundScaleUpToPowerOfTwo(const tensor::array& scale);

namespace DeepSeekV4FP8ActivationReference {

// x's last axis in blocks of blockSize through E4M3; result in x's shape and dtype. Throws
// DeepSeekV4Error (attention).
tensor::array roundTrip(const tensor::array& x, std::int64_t blockSize, DeepSeekV4PhaseAccounting* accounting,
                        bool checkFinite, bool compiled);
// Power-of-two scale per block of blocks [..., n, blockSize] → [..., n, 1].
tensor::array blockScale(const tensor::array& blocks);
tensor::array quantizeDequantize(const tensor::array& blocks, const tensor::array& scale);
// The compiled form of quantizeDequantize, built once per process.
tensor::array compiledQuantizeDequantize(const tensor::array& blocks, const tensor::array& scale);
// a ≥ 0 float32 rounded to the E4M3 grid (ties to even) by float32 bit arithmetic.
tensor::array roundToE4M3(const tensor::array& a);

}  // namespace DeepSeekV4FP8ActivationReference

namespace DeepSeekV4FP4ActivationReference {

void validate(const tensor::array& x, bool requireHadamardWidth);
tensor::array roundTrip(const tensor::array& x, DeepSeekV4PhaseAccounting* accounting, bool checkFinite);
tensor::array roundTripWithHadamard(const tensor::array& x, DeepSeekV4PhaseAccounting* accounting, bool checkFinite);
tensor::array blockScale(const tensor::array& blocks);
// The nearest E2M1 values (0, 0.5, 1, 1.5, 2, 3, 4, 6 with v's sign; ties to the even mantissa,
// every magnitude above 5 gives 6) of a float32 array, same shape.
tensor::array roundToE2M1(const tensor::array& v);
// n = 2^k, 12·2^k, 20·2^k or 28·2^k with k in 0...13.
bool isHadamardWidthSupported(std::int64_t width);

}  // namespace DeepSeekV4FP4ActivationReference

namespace DeepSeekV4BlockFP8LinearReference {

// Refuses (DeepSeekV4Error unsupportedArchitecture) weights off the rows x columns scale grid:
// "<what> must use a RxC scale grid; got AxB".
void checkGrid(const BlockFP8Weights& weights, std::int64_t rows, std::int64_t columns, const char* what);

tensor::array apply(const tensor::array& x, const BlockFP8Weights& weights, std::int64_t blockSize,
                    std::int64_t expectedBlockRows, std::int64_t expectedBlockColumns, tensor::StreamOrDevice stream,
                    DeepSeekV4PhaseAccounting* accounting, bool checkFinite);
// apply's operations over a weight's stored arrays (the codes as words and the expanded scales),
// with no checks: for arguments already checked, inside a recorded stage.
tensor::array applyStored(const tensor::array& x, const tensor::array& codes, const tensor::array& scales,
                          std::int64_t blockSize, DeepSeekV4PhaseAccounting* accounting = nullptr,
                          bool checkFinite = false);
// x [tokens, groups, inFeatures]; group g uses weight rows g·o ..< (g+1)·o → [tokens, outFeatures].
tensor::array applyGrouped(const tensor::array& x, const BlockFP8Weights& weights, std::int64_t groups,
                           std::int64_t blockSize, std::int64_t expectedBlockRows, std::int64_t expectedBlockColumns,
                           tensor::StreamOrDevice stream, const std::function<void()>& checkpoint,
                           DeepSeekV4PhaseAccounting* accounting, bool checkFinite);

}  // namespace DeepSeekV4BlockFP8LinearReference

}  // namespace corvane
