#include "deepseek-v41/operators/DeepSeekV41Rotary.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RotaryPairs.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41Rotary {

using tensor::array;

Angles angles(const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table, bool inverse, int rank) {
    using namespace tensor;
    const auto half = static_cast<int>(table.dimension / 2);
    const auto tokens = static_cast<int>(positions.size());
    std::vector<float> cosines, sines;
    cosines.reserve(static_cast<std::size_t>(tokens) * static_cast<std::size_t>(half));
    sines.reserve(static_cast<std::size_t>(tokens) * static_cast<std::size_t>(half));
    for (const std::int64_t p : positions) {
        auto [c, s] = table.row(p);
        if (inverse)
            for (float& v : s) v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u);
        cosines.insert(cosines.end(), c.begin(), c.end());
        sines.insert(sines.end(), s.begin(), s.end());
    }
    Shape tableShape(static_cast<std::size_t>(std::max(rank, 2)), 1);
    tableShape.front() = tokens;
    tableShape.back() = half;
    return Angles{array(cosines.data(), tableShape, float32), array(sines.data(), tableShape, float32)};
}

array apply(const array& x, const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table,
            bool inverse) {
    using namespace tensor;
    const std::int64_t R = table.dimension;
    if (x.ndim() <= 1 || x.shape(0) != static_cast<std::int64_t>(positions.size()) || x.shape(-1) != R)
        throw DeepSeekV41Error::configuration("rotary input must be [tokens, ..., " + std::to_string(R) +
                                              "] with one position per token; got " + v41ops::shapeText(x) + " and " +
                                              std::to_string(positions.size()) + " positions");
    if (!deepseekV4::isRealFloating(x.dtype()))
        throw DeepSeekV41Error::configuration("rotary input must have a real floating-point dtype, got " +
                                              std::string(dtype_name(x.dtype())));
    const Angles turned = angles(positions, table, inverse, x.ndim());
    return rotatePairs(x, turned.cosine, turned.sine);
}

array applyTrailing(const array& x, const Angles& angles, std::int64_t dimension) {
    using namespace tensor;
    const std::int64_t C = x.ndim() == 0 ? 0 : x.shape(-1);
    if (C < dimension || x.ndim() != angles.cosine.ndim())
        throw DeepSeekV41Error::configuration("cannot rotate the trailing " + std::to_string(dimension) +
                                              " channels of a " + v41ops::shapeText(x) + " input");
    if (C == dimension) return rotatePairs(x, angles.cosine, angles.sine);
    Shape start(static_cast<std::size_t>(x.ndim()), 0);
    Shape stop = x.shape();
    stop.back() = static_cast<int>(C - dimension);
    const array lead = slice(x, start, stop);
    start.back() = static_cast<int>(C - dimension);
    stop.back() = static_cast<int>(C);
    const array tail = rotatePairs(slice(x, start, stop), angles.cosine, angles.sine);
    return concatenate({lead, tail}, -1);
}

array applyTrailing(const array& x, const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table,
                    bool inverse) {
    using namespace tensor;
    const std::int64_t R = table.dimension;
    const std::int64_t C = x.ndim() == 0 ? 0 : x.shape(-1);
    if (C < R)
        throw DeepSeekV41Error::configuration("cannot rotate the trailing " + std::to_string(R) + " channels of a " +
                                              std::to_string(C) + "-wide vector");
    if (C == R) return apply(x, positions, table, inverse);
    Shape start(static_cast<std::size_t>(x.ndim()), 0);
    Shape stop = x.shape();
    stop.back() = static_cast<int>(C - R);
    const array lead = slice(x, start, stop);
    start.back() = static_cast<int>(C - R);
    stop.back() = static_cast<int>(C);
    const array tail = apply(slice(x, start, stop), positions, table, inverse);
    return concatenate({lead, tail}, -1);
}

}  // namespace corvane::DeepSeekV41Rotary
