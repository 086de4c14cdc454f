#include "deepseek-v41/operators/DeepSeekV41HyperConnections.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41HyperConnections {

namespace {

using tensor::array;

[[noreturn]] void refuseHyperConnections(std::string message) {
    throw DeepSeekV41Error::configuration(std::move(message));
}

// The shortest decimal that reads back as the same float, a whole number with one fractional
// digit ("0.0", "1e-45").
std::string decimalText(float value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

Coefficients coefficients(const array& stream, const array& function, const array& scale, const array& base,
                          std::int64_t multiplicity, std::int64_t sinkhornIterations,
                          DeepSeekV4PhaseAccounting* accounting, bool checkScale, float sinkhornEpsilon,
                          float normEpsilon, CompiledSinkhornCache* compiled) {
    using namespace tensor;
    const std::string streamMessage = "mHC stream must be [tokens, " + std::to_string(multiplicity) +
                                      ", hidden], got " + deepseekV4::shapeText(stream.shape());
    if (stream.ndim() != 3 || stream.shape(1) != multiplicity || stream.shape(0) < 1 || stream.shape(2) < 1)
        refuseHyperConnections(streamMessage);
    if (!std::isfinite(normEpsilon) || !(normEpsilon > 0))
        refuseHyperConnections("mHC norm epsilon must be finite and positive, got " + decimalText(normEpsilon));
    const auto flat = checkedMultiply<std::int64_t>(multiplicity, stream.shape(2));
    if (!flat || *flat > std::numeric_limits<std::int32_t>::max())
        refuseHyperConnections("mHC flattened width overflows Int");
    const auto width = checkedMultiply<std::int64_t>(multiplicity, multiplicity + 2);
    const std::string widthText = width ? std::to_string(*width) : "overflow";
    if (!width || function.ndim() != 2 || function.shape(0) != *width || function.shape(1) != *flat)
        refuseHyperConnections("hc_*_fn must be [" + widthText + ", " + std::to_string(*flat) + "], got " +
                               deepseekV4::shapeText(function.shape()));

    const array x = reshape(astype(stream, float32), {stream.shape(0), static_cast<std::int32_t>(*flat)});
    DeepSeekV4HyperConnections::Split split = DeepSeekV4HyperConnections::split(
        DeepSeekV4HyperConnections::mixes(x, function, normEpsilon), scale, base, multiplicity, sinkhornIterations,
        accounting, checkScale, compiled, sinkhornEpsilon);
    return Coefficients{split.pre, split.post, split.combination};
}

array contract(const array& stream, const array& pre) {
    using namespace tensor;
    if (stream.ndim() != 3 || pre.ndim() != 2 || stream.shape(0) != pre.shape(0) || stream.shape(1) != pre.shape(1))
        refuseHyperConnections("mHC contraction needs [tokens, multiplicity, hidden] and [tokens, multiplicity]; got " +
                               deepseekV4::shapeText(stream.shape()) + " and " + deepseekV4::shapeText(pre.shape()));
    return DeepSeekV4HyperConnections::contract(stream, pre);
}

array expand(const array& branch, const array& residual, const array& post, const array& combination) {
    using namespace tensor;
    if (!DeepSeekV4HyperConnections::mergeShapesAgree(branch, residual, post, combination))
        refuseHyperConnections("mHC expansion shapes do not agree: branch " + deepseekV4::shapeText(branch.shape()) +
                               ", residual " + deepseekV4::shapeText(residual.shape()) + ", post " +
                               deepseekV4::shapeText(post.shape()) + ", comb " +
                               deepseekV4::shapeText(combination.shape()));
    const array b = astype(branch, float32);
    const array r = astype(residual, float32);
    const array written = multiply(expand_dims(post, -1), expand_dims(b, 1));
    const array mixed = sum(multiply(expand_dims(combination, -1), expand_dims(r, 2)), 1);
    return astype(add(written, mixed), branch.dtype());
}

array identityPreMix(std::int64_t tokens, std::int64_t multiplicity) {
    const auto count = checkedMultiply<std::int64_t>(tokens, multiplicity);
    if (tokens < 1 || multiplicity < 1 || !count || tokens > std::numeric_limits<std::int32_t>::max() ||
        multiplicity > std::numeric_limits<std::int32_t>::max())
        refuseHyperConnections("identity pre-mix needs positive tokens and multiplicity, got " +
                               std::to_string(tokens) + " and " + std::to_string(multiplicity));
    std::vector<float> values(static_cast<std::size_t>(*count), 0.0f);
    for (std::int64_t t = 0; t < tokens; ++t) values[static_cast<std::size_t>(t * multiplicity)] = 1.0f;
    return array(values.data(), {static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(multiplicity)},
                 tensor::float32);
}

}  // namespace corvane::DeepSeekV41HyperConnections
