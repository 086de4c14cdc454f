/*
 * Simulates low-precision activations in float32: the last axis is cut into blocks, each block
 * gets a power-of-two scale, and its values are rounded to the grid of a small float format and
 * scaled back. The FP8 and FP4 round trips follow this same path and share the scale rounding and
 * an optional finiteness check. The linear functions at the end send their input through the FP8
 * round trip and then multiply it by block-FP8 weights, in one piece or group by group.
 */
#include "deepseek-arithmetic/DeepSeekQuantization.hpp"

#include <string>

#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/compile/Compile.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"
#include "tensor/transforms/TransformOps.hpp"

namespace corvane {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;

[[noreturn]] void refuseAttention(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)});
}

array u32(std::uint32_t v) { return array(v, tensor::uint32); }

// The finiteness check of a round trip, with its census record, gpuWait and finitenessSweep time
// booked before a refusal is thrown.
void checkFiniteBlocks(const array& blocks, DeepSeekV4PhaseAccounting* accounting, const char* message) {
    bool finite = true;
    {
        const deepseekV4::ExclusiveCharge charge(accounting, Phase::finitenessSweep);
        array all = tensor::all(tensor::isfinite(blocks));
        if (accounting != nullptr && accounting->evalCensus() && accounting->evalCensus()->isEnabled())
            accounting->recordEvaluation(DeepSeekV4EvalSite::finitenessSweep);
        const deepseekV4::PlainCharge wait(accounting, Phase::gpuWait);
        // Reading the value forces the lazy graph to run, so the wait for the device falls within
        // the gpuWait charge; the lines before only build the graph.
        finite = all.item<bool>();
    }
    if (!finite) refuseAttention(message);
}

std::string describe(const array& x) {
    return deepseekV4::shapeText(x.shape()) + " " + std::string(tensor::dtype_name(x.dtype()));
}

// Splits the last axis in two: [2, 64] with block size 32 becomes [2, 2, 32]. Callers check
// divisibility first, as the division here would drop a remainder and the reshape would then not
// fit.
tensor::Shape blockShape(const array& x, std::int64_t blockSize) {
    tensor::Shape shape = x.shape();
    shape.back() = static_cast<int32_t>(x.shape(-1) / blockSize);
    shape.push_back(static_cast<int32_t>(blockSize));
    return shape;
}

}  // namespace

// Works on the float32 bits: if any mantissa bit is set, the exponent goes up by one, and the
// mantissa is then cleared. So 0.75, with exponent field 126 and a mantissa, becomes 1.0, while
// 0.5 stays 0.5. The mask drops the sign, so the input is meant to be non-negative. Zero stays
// zero, and a finite value above 2^127 becomes infinity.
array roundScaleUpToPowerOfTwo(const array& scale) {
    using namespace tensor;
    const array s = astype(scale, float32);
    const array bits = view(s, uint32);
    const array exponent = bitwise_and(right_shift(bits, u32(23)), u32(255));
    const array mantissa = bitwise_and(bits, u32(0x7FFFFF));
    const array raised = where(greater(mantissa, u32(0)), add(exponent, u32(1)), exponent);
    const array power = view(left_shift(raised, u32(23)), float32);
    // A NaN has exponent field 255 and a mantissa, so raising it gives 256, which shifts into the
    // sign bit and reads as -0. Non-finite values are therefore passed through as they came.
    return where(isfinite(s), power, s);
}

namespace DeepSeekV4FP8ActivationReference {

array roundToE4M3(const array& a) {
    using namespace tensor;
    const array bits = view(a, uint32);
    // Keeps three mantissa bits and rounds the 20 dropped ones half to even: the addend carries
    // into bit 20 when the dropped part is over half, or is exactly half and the lowest kept bit
    // is 1. So 17 becomes 16 and 19 becomes 20. A carry out of the mantissa moves into the
    // exponent, which is the right next value.
    const array rounded =
        bitwise_and(add(add(bits, bitwise_and(right_shift(bits, u32(20)), u32(1))), u32(0x7FFFF)), u32(0xFFF00000));
    const array normal = view(rounded, float32);
    // The float32 addition rounds to a multiple of 2^-9 (ties to even); nothing may reassociate it.
    const array offset(16384.0f, float32);
    // For example, 0.003 is 1.536 steps of 2^-9 and comes out as two steps, 0.00390625.
    const array small = subtract(add(a, offset), offset);
    // Below 2^-6 the E4M3 grid has a fixed step, so the addition trick applies there; 2^-6 itself
    // takes the bit path.
    return where(less(a, array(0.015625f, float32)), small, normal);
}

array blockScale(const array& blocks) {
    using namespace tensor;
    // One scale per block, kept as an axis of length 1 so that it broadcasts. Dividing by 448, the
    // largest E4M3 value, and rounding up keeps the block in range: a peak of 1000 gives 2.23,
    // then 4, and the peak becomes 250. The 1e-4 floor keeps an all-zero block from getting scale
    // 0 and dividing by it.
    const array amax = max(abs(blocks), -1, true);
    return roundScaleUpToPowerOfTwo(divide(maximum(amax, array(1e-4f, float32)), array(448.0f, float32)));
}

array quantizeDequantize(const array& blocks, const array& scale) {
    using namespace tensor;
    const array y = minimum(maximum(divide(blocks, scale), array(-448.0f, float32)), array(448.0f, float32));
    // The magnitude is rounded and the sign put back afterwards, because roundToE4M3 would send
    // every negative input down its small-value path.
    const array a = minimum(roundToE4M3(abs(y)), array(448.0f, float32));
    return multiply(multiply(sign(y), a), scale);
}

array compiledQuantizeDequantize(const array& blocks, const array& scale) {
    // A function-local static is set up once, on the first call, and the language guards that
    // against concurrent callers.
    static const tensor::CompiledFunction compiled = tensor::compile(
        [](const std::vector<array>& inputs) { return std::vector<array>{quantizeDequantize(inputs[0], inputs[1])}; },
        false);
    return compiled({blocks, scale})[0];
}

array roundTrip(const array& x, std::int64_t blockSize, DeepSeekV4PhaseAccounting* accounting, bool checkFinite,
                bool compiled) {
    using namespace tensor;
    // The order matters: the last axis can be read only if there is one, and the remainder needs a
    // block size that is not zero.
    if (x.ndim() < 1 || x.shape(-1) < 1 || blockSize <= 0 || x.shape(-1) % blockSize != 0 ||
        !is_floating_point(x.dtype()))
        refuseAttention(
            "FP8 activation input must be real floating point with a positive last dimension divisible by block size " +
            std::to_string(blockSize) + "; got " + describe(x));
    const array blocks = reshape(astype(x, float32), blockShape(x, blockSize));
    // The check comes before scaling because one infinity makes its block's scale infinite, and
    // the finite values in that block then turn into 0 · infinity, which is NaN.
    if (checkFinite) checkFiniteBlocks(blocks, accounting, "FP8 activation input contains a non-finite value");
    // Declared outside the braces so that the charge covers the scale step alone and ends before
    // the rounding.
    array scale = array(0.0f);
    {
        const deepseekV4::ExclusiveCharge charge(accounting, Phase::activationScaleSync);
        scale = blockScale(blocks);
    }
    const array q = compiled ? compiledQuantizeDequantize(blocks, scale) : quantizeDequantize(blocks, scale);
    return astype(reshape(q, x.shape()), x.dtype());
}

}  // namespace DeepSeekV4FP8ActivationReference

namespace DeepSeekV4FP4ActivationReference {

// Accepts 1, 12, 20 or 28 times a power of two up to 2^13. So 384 = 12 · 32 and 8192 pass, while
// 36 and 16384 do not.
bool isHadamardWidthSupported(std::int64_t width) {
    for (const std::int64_t factor : {1, 12, 20, 28})
        for (int k = 0; k <= 13; ++k)
            if (width == factor * (std::int64_t{1} << k)) return true;
    return false;
}

void validate(const array& x, bool requireHadamardWidth) {
    if (x.ndim() < 1 || x.shape(-1) < 1 || x.shape(-1) % 32 != 0 || !tensor::is_floating_point(x.dtype()))
        refuseAttention(
            "FP4 activation input must be real floating point with a positive last dimension divisible by 32; got " +
            describe(x));
    // Runs after the general test, and throws a different kind of error: the input is well formed,
    // but the transform cannot take its width.
    if (requireHadamardWidth && !isHadamardWidthSupported(x.shape(-1)))
        throw DeepSeekV4Error::unsupportedArchitecture("FP4 activation width " + std::to_string(x.shape(-1)) +
                                                       " is not supported by MLX's float32 Hadamard transform");
}

array blockScale(const array& blocks) {
    using namespace tensor;
    // The same scheme as for FP8, with 6 as the largest E2M1 value: a peak of 10 gives 1.67, then
    // scale 2, and the peak becomes 5. The floor keeps the scale of an all-zero block above zero.
    const array amax = max(abs(blocks), -1, true);
    // 3·2^-125 / 6 = 2^-126: the smallest scale.
    return roundScaleUpToPowerOfTwo(divide(maximum(amax, array(7.052966e-38f, float32)), array(6.0f, float32)));
}

array roundTrip(const array& x, DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    using namespace tensor;
    validate(x, false);
    const array blocks = reshape(astype(x, float32), blockShape(x, 32));
    if (checkFinite) checkFiniteBlocks(blocks, accounting, "FP4 activation input contains a non-finite value");
    array scale = array(0.0f);
    {
        const deepseekV4::ExclusiveCharge charge(accounting, Phase::activationScaleSync);
        scale = blockScale(blocks);
    }
    const array y = minimum(maximum(divide(blocks, scale), array(-6.0f, float32)), array(6.0f, float32));
    return astype(reshape(multiply(roundToE2M1(y), scale), x.shape()), x.dtype());
}

array roundToE2M1(const array& v) {
    using namespace tensor;
    const array a = abs(v);
    const auto f = [](float value) { return array(value, float32); };
    // Each step overrides the earlier ones; > and ≥ alternate so that midpoints go to even mantissas.
    array q = zeros_like(a);
    q = where(greater(a, f(0.25f)), f(0.5f), q);
    q = where(greater_equal(a, f(0.75f)), f(1.0f), q);
    q = where(greater(a, f(1.25f)), f(1.5f), q);
    q = where(greater_equal(a, f(1.75f)), f(2.0f), q);
    q = where(greater(a, f(2.5f)), f(3.0f), q);
    q = where(greater_equal(a, f(3.5f)), f(4.0f), q);
    q = where(greater(a, f(5.0f)), f(6.0f), q);
    return multiply(sign(v), q);
}

array roundTripWithHadamard(const array& x, DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    using namespace tensor;
    validate(x, true);
    // The factor 1/√width keeps the vector's length unchanged by the transform; for width 64 it is
    // 1/8. No inverse is applied here, so the result stays in the transformed basis.
    const float scale = 1.0f / std::sqrt(static_cast<float>(x.shape(-1)));
    const array h = hadamard_transform(astype(x, float32), scale);
    // The round trip receives float32 and returns float32, so a narrower input type is restored
    // only after the quantization.
    return astype(roundTrip(h, accounting, checkFinite), x.dtype());
}

}  // namespace DeepSeekV4FP4ActivationReference

namespace DeepSeekV4BlockFP8LinearReference {

void checkGrid(const BlockFP8Weights& weights, std::int64_t rows, std::int64_t columns, const char* what) {
    if (weights.scaleBlockRows() != rows || weights.scaleBlockColumns() != columns)
        throw DeepSeekV4Error::unsupportedArchitecture(std::string(what) + " must use a " + std::to_string(rows) + "x" +
                                                       std::to_string(columns) + " scale grid; got " +
                                                       std::to_string(weights.scaleBlockRows()) + "x" +
                                                       std::to_string(weights.scaleBlockColumns()));
}

array apply(const array& x, const BlockFP8Weights& weights, std::int64_t blockSize, std::int64_t expectedBlockRows,
            std::int64_t expectedBlockColumns, tensor::StreamOrDevice stream, DeepSeekV4PhaseAccounting* accounting,
            bool checkFinite) {
    checkGrid(weights, expectedBlockRows, expectedBlockColumns, "block-FP8 linear weights");
    const array rounded = DeepSeekV4FP8ActivationReference::roundTrip(x, blockSize, accounting, checkFinite,
                                                                      DeepSeekV4Compile::isFP8Enabled());
    return weights.matmul(rounded, stream);
}

array applyStored(const array& x, const array& codes, const array& scales, std::int64_t blockSize,
                  DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    const array rounded = DeepSeekV4FP8ActivationReference::roundTrip(x, blockSize, accounting, checkFinite,
                                                                      DeepSeekV4Compile::isFP8Enabled());
    // The arguments after the scales mean no biases, transposed weights, and 32 codes of 8 bits
    // per scale. That 32 is fixed, whatever block size was used to round x.
    return tensor::quantized_matmul(rounded, codes, scales, std::nullopt, true, 32, 8, "mxfp8");
}

array applyGrouped(const array& x, const BlockFP8Weights& weights, std::int64_t groups, std::int64_t blockSize,
                   std::int64_t expectedBlockRows, std::int64_t expectedBlockColumns, tensor::StreamOrDevice stream,
                   const std::function<void()>& checkpoint, DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    using namespace tensor;
    checkGrid(weights, expectedBlockRows, expectedBlockColumns, "grouped block-FP8 weights");
    // The test for groups being positive stands before the remainder by groups, which would
    // otherwise divide by zero.
    if (x.ndim() != 3 || x.shape(0) <= 0 || groups <= 0 || x.shape(1) != groups || x.shape(2) != weights.inFeatures() ||
        weights.outFeatures() % groups != 0)
        throw DeepSeekV4Error::configuration(
            "grouped block-FP8 input must be [tokens, groups, " + std::to_string(weights.inFeatures()) +
            "] and output rows must divide by groups; got " + deepseekV4::shapeText(x.shape()) + ", " +
            std::to_string(weights.outFeatures()) + " rows, and " + std::to_string(groups) + " groups");
    // The callback runs before the rounding, before each group and before the join, so one that
    // throws stops the work at those points. It must hold a target, as calling an empty
    // std::function throws.
    checkpoint();
    const array rounded = DeepSeekV4FP8ActivationReference::roundTrip(x, blockSize, accounting, checkFinite,
                                                                      DeepSeekV4Compile::isFP8Enabled());
    // Output rows per group: 4096 rows in 8 groups give 512, so group 1 uses rows 512 to 1023.
    const std::int64_t o = weights.outFeatures() / groups;
    std::vector<array> parts;
    for (std::int64_t g = 0; g < groups; ++g) {
        checkpoint();
        const BlockFP8Weights slice = weights.rowSlice(g * o, (g + 1) * o, stream);
        // Takes this group's inputs as [tokens, 1, in] and drops the middle axis, so they meet
        // only the group's own weight rows.
        const array group = squeeze(tensor::slice(rounded, {0, static_cast<int32_t>(g), 0},
                                                  {x.shape(0), static_cast<int32_t>(g + 1), x.shape(2)}),
                                    1);
        parts.push_back(slice.matmul(group, stream));
    }
    checkpoint();
    // Each part is [tokens, rows per group]; joined in group order they give [tokens, all output
    // rows], without a group axis.
    return concatenate(parts, -1);
}

}  // namespace DeepSeekV4BlockFP8LinearReference

}  // namespace corvane
