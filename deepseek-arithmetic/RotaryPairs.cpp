#include "deepseek-arithmetic/RotaryPairs.hpp"

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

tensor::array rotatePairs(const tensor::array& x, const tensor::array& cosine, const tensor::array& sine) {
    using namespace tensor;
    Shape start(static_cast<std::size_t>(x.ndim()), 0);
    Shape stop = x.shape();
    Shape strides(static_cast<std::size_t>(x.ndim()), 1);
    strides.back() = 2;
    const array even = astype(slice(x, start, stop, strides), float32);
    start.back() = 1;
    const array odd = astype(slice(x, start, stop, strides), float32);
    const array first = subtract(multiply(even, cosine), multiply(odd, sine));
    const array second = add(multiply(even, sine), multiply(odd, cosine));
    return astype(reshape(stack({first, second}, -1), x.shape()), x.dtype());
}

}  // namespace corvane
