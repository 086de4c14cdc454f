// Seeded inputs and comparisons shared by the DeepSeek V4 operator tests: float32 arrays and the
// same values as float64 reference matrices, and the relative difference the tolerances use.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/reference/V4Reference.hpp"
#include "tensor/tensor.hpp"

namespace corvane::v4test {

// Values drawn once, held both as a float32 array and as a reference matrix (rows × cols view).
struct Seeded {
    tensor::array array = tensor::array(0.0f);
    v4reference::Matrix matrix;
};

inline Seeded seeded(std::uint32_t seed, tensor::Shape shape, double low = -1, double high = 1) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(static_cast<float>(low), static_cast<float>(high));
    const std::size_t count = tensor::shape_size(shape);
    std::vector<float> values(count);
    for (float& v : values) v = uniform(engine);
    const std::int64_t cols = shape.empty() ? 1 : shape.back();
    v4reference::Matrix m{static_cast<std::int64_t>(count) / cols, cols,
                          std::vector<double>(values.begin(), values.end())};
    return Seeded{tensor::array(values.data(), shape, tensor::float32), m};
}

inline std::vector<double> hostDoubles(const tensor::array& a) {
    const std::vector<float> v = deepseekV4::hostFloats(a);
    return std::vector<double>(v.begin(), v.end());
}

// max|ours − ref| ÷ max|ref| (ref all zero: the plain maximum difference).
inline double relativeDifference(const std::vector<double>& ours, const std::vector<double>& ref) {
    double difference = 0;
    double largest = 0;
    for (std::size_t i = 0; i < ours.size() && i < ref.size(); ++i) {
        difference = std::max(difference, std::fabs(ours[i] - ref[i]));
        largest = std::max(largest, std::fabs(ref[i]));
    }
    if (ours.size() != ref.size()) return INFINITY;
    return largest == 0 ? difference : difference / largest;
}

inline double relativeDifference(const tensor::array& ours, const v4reference::Matrix& ref) {
    return relativeDifference(hostDoubles(ours), ref.values);
}

}  // namespace corvane::v4test
