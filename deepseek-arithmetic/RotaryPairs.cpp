/*
 * Splits the last axis into even and odd channels, turns the pairs as whole arrays and interleaves
 * them again; the angle tables get middle axes of extent 1 so they broadcast.
 */
#include "deepseek-arithmetic/RotaryPairs.hpp"

#include <algorithm>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

tensor::array rotatePairs(const tensor::array& x, const tensor::array& cosine, const tensor::array& sine) {
    using namespace tensor;
    Shape start(static_cast<std::size_t>(x.ndim()), 0);
    Shape stop = x.shape();
    Shape strides(static_cast<std::size_t>(x.ndim()), 1);
    // Stride 2 from start 0 takes channels 0, 2, 4; moving only the start to 1 takes 1, 3, 5.
    strides.back() = 2;
    const array even = astype(slice(x, start, stop, strides), float32);
    start.back() = 1;
    const array odd = astype(slice(x, start, stop, strides), float32);
    const array first = subtract(multiply(even, cosine), multiply(odd, sine));
    const array second = add(multiply(even, sine), multiply(odd, cosine));
    // Stacking on a new last axis gives [..., P, 2], so the reshape lays each pair side by side
    // again.
    return astype(reshape(stack({first, second}, -1), x.shape()), x.dtype());
}

RotaryAngles rotaryAngles(const std::vector<float>& cosines, const std::vector<float>& sines, std::int64_t tokens,
                          std::int64_t pairs, int rank) {
    using namespace tensor;
    Shape tableShape(static_cast<std::size_t>(std::max(rank, 2)), 1);
    tableShape.front() = static_cast<int32_t>(tokens);
    tableShape.back() = static_cast<int32_t>(pairs);
    return RotaryAngles{array(cosines.data(), tableShape, float32), array(sines.data(), tableShape, float32)};
}

}  // namespace corvane
