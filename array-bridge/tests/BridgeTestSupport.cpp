/*
 * Turns lazy arrays into plain host vectors and supplies the comparison and seeded random input
 * that the tests build on.
 */
#include "BridgeTestSupport.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::testing {

std::vector<float> hostFloats(const tensor::array& a) {
    // A transposed or sliced array may have strides, so it is made contiguous before its elements
    // are read through a flat pointer. The data exists only after eval.
    tensor::array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    dense.eval();
    const float* data = dense.data<float>();
    return std::vector<float>(data, data + dense.size());
}

std::vector<std::int64_t> hostIntegers(const tensor::array& a) {
    tensor::array dense = tensor::contiguous(tensor::astype(a, tensor::int64));
    dense.eval();
    const std::int64_t* data = dense.data<std::int64_t>();
    return std::vector<std::int64_t>(data, data + dense.size());
}

float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0;
    // Stops at the shorter list, so a size mismatch is reported above without reading out of
    // bounds.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

tensor::array randomFloats(const tensor::Shape& shape, std::uint64_t seed, tensor::Dtype dtype) {
    return tensor::random::uniform(tensor::array(-1.0f), tensor::array(1.0f), shape, dtype, tensor::random::key(seed));
}

}  // namespace corvane::testing
