// The shared L2 normalisation.
#include "array-bridge/operators/L2Normalize.hpp"

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"

namespace corvane {

tensor::array l2Normalize(const tensor::array& x, float eps) {
    using namespace tensor;
    const array x32 = astype(x, float32);
    // A positive eps keeps an all-zero row at zero instead of NaN. With negligible eps, (3, 4)
    // becomes (0.6, 0.8).
    return multiply(x32, rsqrt(add(sum(multiply(x32, x32), -1, true), array(eps, float32))));
}

}  // namespace corvane
