/*
 * Computes log(1 + e^x) with a never-positive exponent, so exp stays at most 1.
 */
#include "array-bridge/operators/Softplus.hpp"

#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {

tensor::array softplus(const tensor::array& x) {
    using namespace tensor;
    return add(maximum(x, array(0)), log1p(exp(negative(abs(x)))));
}

}  // namespace corvane
