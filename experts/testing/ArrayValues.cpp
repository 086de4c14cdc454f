/*
 * Makes the array contiguous and evaluates it before reading its memory, so one pointer range
 * covers every value copied out.
 */
#include "experts/testing/ArrayValues.hpp"

#include "tensor/tensor.hpp"

namespace corvane::testing {

std::vector<float> floatValues(const tensor::array& values) {
    tensor::array dense = tensor::contiguous(tensor::astype(values, tensor::float32));
    dense.eval();
    const float* first = dense.data<float>();
    return std::vector<float>(first, first + dense.size());
}

}  // namespace corvane::testing
