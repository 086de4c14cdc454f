/*
 * Adds a gated value, looked up from table rows, to every copy of a token's stream. forward runs
 * validateGeometry first, so that bad shapes are refused before the provider is asked for rows,
 * then decodes the rows, joins those of one token into a single vector and projects it to keys and
 * a value. Each key is compared with its stream copy to give a logit, gate turns the logit into a
 * factor between 0 and 1, and that factor scales the value.
 */
#include "deepseek-v41/operators/DeepSeekV41Engram.hpp"

#include <cmath>
#include <string>

#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::DeepSeekV41Engram {

namespace {

using tensor::array;

[[noreturn]] void refuseEngram(std::string message) { throw DeepSeekV4Error::configuration(std::move(message)); }

std::string textEngram(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::int64_t validateGeometry(const Inputs& in) {
    const std::int64_t D = in.hiddenSize;
    const std::int64_t M = in.multiplicity;
    const std::int64_t Hd = in.headDimension;
    // One scale byte covers 32 values, so any other head dimension would leave a partial scale
    // group. The finite test also turns away a NaN epsilon.
    if (D <= 0 || M <= 0 || Hd <= 0 || Hd % 32 != 0 || !std::isfinite(in.epsilon) || !(in.epsilon > 0))
        refuseEngram("Engram geometry must be positive and epsilon finite; got dimension " + textEngram(D) +
                     ", multiplicity " + textEngram(M) + ", head dimension " + textEngram(Hd) + ", epsilon " +
                     v41ops::floatText(in.epsilon));
    if (in.stream.ndim() != 3 || in.stream.shape(0) <= 0 || in.stream.shape(1) != M || in.stream.shape(2) != D)
        refuseEngram("Engram input must be [tokens, " + textEngram(M) + ", " + textEngram(D) + "]; got " +
                     v41ops::shapeText(in.stream));
    const std::int64_t T = in.stream.shape(0);
    if (static_cast<std::int64_t>(in.rowIndices.size()) != T)
        refuseEngram("Engram row indices cover " + textEngram(static_cast<std::int64_t>(in.rowIndices.size())) +
                     " tokens for a " + textEngram(T) + "-token input");
    // front() is valid here because T is positive and the number of lists was just matched to it.
    const std::size_t R = in.rowIndices.front().size();
    for (const auto& rows : in.rowIndices)
        if (rows.empty() || rows.size() != R)
            refuseEngram("every Engram token must address the same positive number of rows");
    // The projection yields M keys and one value of width D from R joined rows. With D = 64, M =
    // 4, R = 2 and Hd = 32 it must be [320, 64]; the checked products turn an overflow into a
    // refusal.
    const auto outputs = checkedMultiply(D, M + 1);
    const auto inputs = checkedMultiply(static_cast<std::int64_t>(R), Hd);
    const BlockFP8Weights* wkv = in.keyValue;
    if (wkv == nullptr || !outputs || !inputs || wkv->outFeatures() != *outputs || wkv->inFeatures() != *inputs)
        refuseEngram("Engram wkv must be [" + textEngram(D) + " * (" + textEngram(M) + " + 1), " +
                     textEngram(static_cast<std::int64_t>(R)) + " * " + textEngram(Hd) + "]; got [" +
                     textEngram(wkv == nullptr ? 0 : wkv->outFeatures()) + ", " +
                     textEngram(wkv == nullptr ? 0 : wkv->inFeatures()) + "]");
    const auto isMD = [&](const array& w) { return w.ndim() == 2 && w.shape(0) == M && w.shape(1) == D; };
    if (!isMD(in.queryWeight) || !isMD(in.keyWeight))
        refuseEngram("Engram q_weight and k_weight must be [" + textEngram(M) + ", " + textEngram(D) + "]; got " +
                     v41ops::shapeText(in.queryWeight) + " and " + v41ops::shapeText(in.keyWeight));
    if (in.liveness && static_cast<std::int64_t>(in.liveness->size()) != T)
        refuseEngram("the Engram liveness mask has " + textEngram(static_cast<std::int64_t>(in.liveness->size())) +
                     " entries for " + textEngram(T) + " tokens");
    // The grid is refused here as well, so that no row is read for a projection that cannot run.
    if (wkv->scaleBlockRows() != DeepSeekV41FP8Linear::requiredScaleBlockRows ||
        wkv->scaleBlockColumns() != DeepSeekV41FP8Linear::requiredScaleBlockColumns)
        throw DeepSeekV4Error::unsupportedArchitecture("block-FP8 linear weights must use a 32x32 scale grid; got " +
                                                       textEngram(wkv->scaleBlockRows()) + "x" +
                                                       textEngram(wkv->scaleBlockColumns()));
    return T;
}

array decodeRows(const std::vector<std::vector<std::int64_t>>& rowIndices, DeepSeekV41EngramRowProvider& provider,
                 std::int64_t tokens, std::int64_t rowsPerToken, std::int64_t headDimension, bool validateFiniteness) {
    using namespace tensor;
    std::vector<std::int64_t> rowNumbers;
    rowNumbers.reserve(static_cast<std::size_t>(tokens * rowsPerToken));
    // Rows are listed token by token, so row r of token t lands at t * rowsPerToken + r. The
    // reshape in forward relies on this order.
    for (const auto& rows : rowIndices) rowNumbers.insert(rowNumbers.end(), rows.begin(), rows.end());
    auto [values, scales] = provider.rows(rowNumbers);
    if (values.dtype() != uint8 || scales.dtype() != uint8)
        refuseEngram("Engram rows must arrive as the checkpoint's own bytes; got " +
                     std::string(dtype_name(values.dtype())) + " values and " +
                     std::string(dtype_name(scales.dtype())) + " scales");
    const std::int64_t n = tokens * rowsPerToken;
    if (values.shape() != Shape{static_cast<int>(n), static_cast<int>(headDimension)} ||
        scales.shape() != Shape{static_cast<int>(n), static_cast<int>(headDimension / 32)})
        refuseEngram("Engram rows must be [" + textEngram(n) + ", " + textEngram(headDimension) + "] values and [" +
                     textEngram(n) + ", " + textEngram(headDimension / 32) + "] scales; got " +
                     v41ops::shapeText(values) + " and " + v41ops::shapeText(scales));
    if (validateFiniteness) {
        // E4M3FN has no infinities, and its two NaN codes are 0x7F and 0xFF. Masking with 0x7F
        // drops the sign bit, so one comparison finds both.
        const array nanCode(std::uint8_t{0x7F}, uint8);
        if (any(equal(bitwise_and(values, nanCode), nanCode)).item<bool>())
            refuseEngram("an Engram row contains a non-finite E4M3FN code");
    }
    // The quantized codes are passed packed four to a uint32, so a row of 64 bytes becomes 16
    // words, matched by 2 scales.
    return dequantize(view(values, uint32), scales, std::nullopt, 32, 8, "mxfp8", bfloat16);
}

array gate(const array& logits) {
    using namespace tensor;
    const array s = sqrt(maximum(abs(logits), array(gateFloor, float32)));
    // The logits must be float32 for this view to give one word per value. Testing the sign bit
    // instead of comparing with 0 puts -0 on the negative side: it becomes -0.001 and a gate just
    // under 0.5, while +0 lands just above. A logit of -4 becomes -2, a gate of about 0.12.
    const array isNegative =
        not_equal(bitwise_and(view(logits, uint32), array(0x80000000u, uint32)), array(0u, uint32));
    return sigmoid(where(isNegative, negative(s), s));
}

array forward(const Inputs& in, DeepSeekV41EngramRowProvider& provider, tensor::Dtype projectionDtype,
              tensor::StreamOrDevice stream, DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness) {
    using namespace tensor;
    const std::int64_t T = validateGeometry(in);
    const std::int64_t R = static_cast<std::int64_t>(in.rowIndices.front().size());
    const std::int64_t D = in.hiddenSize;
    const std::int64_t M = in.multiplicity;
    const int t = static_cast<int>(T);
    const int m = static_cast<int>(M);
    const int d = static_cast<int>(D);
    const array rows = decodeRows(in.rowIndices, provider, T, R, in.headDimension, validateFiniteness);
    const array flat = astype(reshape(rows, {t, static_cast<int>(R * in.headDimension)}), float32);
    // The cast to projectionDtype matters even though keys and value return to float32 below: a
    // narrower dtype rounds the projection, and that rounding stays.
    const array projected = astype(
        DeepSeekV41FP8Linear::apply(flat, *in.keyValue, stream, accounting, validateFiniteness), projectionDtype);
    // The first M * D columns hold the keys, one per stream copy; the last D columns hold the
    // value that all copies share.
    const array keys = reshape(astype(slice(projected, {0, 0}, {t, m * d}), float32), {t, m, d});
    const array value = astype(slice(projected, {0, m * d}, {t, m * d + d}), float32);
    const array q = astype(in.stream, float32);
    const array w = multiply(astype(in.queryWeight, float32), astype(in.keyWeight, float32));
    const array eps(in.epsilon, float32);
    // Multiplying the dot product by both reciprocal RMS values equals normalising q and keys
    // beforehand, up to rounding, without building the normalised arrays. eps keeps an all-zero
    // row from giving an infinite factor.
    const array rq = rsqrt(add(mean(square(q), -1), eps));
    const array rk = rsqrt(add(mean(square(keys), -1), eps));
    const array dot = sum(multiply(multiply(q, w), keys), -1);
    const array scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(D))), float32);
    array gates = gate(multiply(multiply(dot, multiply(rq, rk)), scale));
    if (in.liveness) {
        std::vector<float> live;
        // The [T, 1] mask broadcasts over the copies, so a token that is not live gets gate 0 in
        // all of them and a finite value adds nothing to its stream.
        for (const bool alive : *in.liveness) live.push_back(alive ? 1.0f : 0.0f);
        gates = multiply(gates, array(live.data(), {t, 1}, float32));
    }
    // Gates [T, M, 1] and value [T, 1, D] broadcast to [T, M, D]. The sum is formed in float32 and
    // only then cast to the stream's dtype, so a small addition is rounded once, at the end.
    const array out = add(q, multiply(expand_dims(gates, -1), expand_dims(value, 1)));
    return astype(out, in.stream.dtype());
}

}  // namespace corvane::DeepSeekV41Engram
