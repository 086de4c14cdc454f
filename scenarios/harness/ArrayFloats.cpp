/*
 * Gives CPU code a tensor's values as a vector that owns them.
 */
#include "scenarios/harness/ArrayFloats.hpp"

#include "tensor/tensor.hpp"

namespace corvane {

std::vector<float> arrayFloats(const tensor::array& values) {
    tensor::array dense = tensor::contiguous(tensor::astype(values, tensor::float32));
    dense.eval();
    // The pointer refers to dense's storage, hence the copy.
    const float* data = dense.data<float>();
    return std::vector<float>(data, data + dense.size());
}

}  // namespace corvane
