// Test helpers of the Qwen4 operator tests: seeded values, arrays made from doubles and read back
// as doubles, and the operatorInput message an operator refusal must carry.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-config/qwen4/Qwen4Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::qwen4opstest {

inline std::vector<double> seededValues(size_t count, std::uint32_t seed, double low = -1, double high = 1) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> distribution(low, high);
    std::vector<double> values(count);
    for (auto& value : values) value = distribution(engine);
    return values;
}

// The values as float32 first (so the array holds exactly what a float32 reference reads), then
// cast to dtype.
inline tensor::array arrayOf(const std::vector<double>& values, tensor::Shape shape,
                             tensor::Dtype dtype = tensor::float32) {
    std::vector<float> singles(values.begin(), values.end());
    tensor::array a(singles.data(), std::move(shape), tensor::float32);
    return dtype == tensor::float32 ? a : tensor::astype(a, dtype);
}

// The array's values as float32 widened to double, in row-major order.
inline std::vector<double> valuesOf(const tensor::array& a) {
    auto dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    tensor::eval({dense});
    const float* data = dense.data<float>();
    return std::vector<double>(data, data + dense.size());
}

// The values an array of dtype holds for these doubles (bfloat16 rounds each).
std::vector<double> heldValues(const std::vector<double>& values, tensor::Dtype dtype);

// The bytes of an array in row-major order.
std::vector<std::uint8_t> bytesOf(const tensor::array& a);

// A seeded 4-bit affine matrix (group 32, from bfloat16 values in [-range, range]) and the values
// the float64 reference dequantizes from its bytes.
std::pair<AffineWeights, std::vector<double>> matrix(int out, int in, std::uint32_t seed, double range);

inline void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double relative,
                       double absolute) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], absolute + relative * std::abs(expected[i])) << "at " << i;
    }
}

// The message of the Qwen4Error case a call throws ("no error" when it returns).
template <typename Case, typename Call>
std::string qwen4ErrorMessage(Call&& call) {
    try {
        call();
    } catch (const Qwen4Error& error) {
        const auto* found = std::get_if<Case>(&error.errorCase());
        return found ? found->message : std::string("other Qwen4Error: ") + error.what();
    }
    return "no error";
}

template <typename Call>
std::string operatorInputMessage(Call&& call) {
    return qwen4ErrorMessage<Qwen4Error::OperatorInput>(std::forward<Call>(call));
}

}  // namespace corvane::qwen4opstest
