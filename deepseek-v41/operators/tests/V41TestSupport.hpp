// Inputs and comparisons shared by the V4.1 operator tests: seeded float32 arrays held also as
// reference matrices, the generated tiny artifact's plan (its matrices as weights and as decoded
// reference matrices), host copies, and the relative difference the tolerances use.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "deepseek-v41/reference/V41Matrix.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "deepseek-v41/reference/V41Quantization.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane::v41test {

struct Seeded {
    tensor::array array = tensor::array(0.0f);
    v41reference::Matrix matrix;
};

// Uniform values in [low, high) as float32, the matrix viewing them as rows of the last extent.
inline Seeded seeded(std::uint32_t seed, tensor::Shape shape, double low = -1, double high = 1) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(static_cast<float>(low), static_cast<float>(high));
    std::vector<float> values(tensor::shape_size(shape));
    for (float& v : values) v = uniform(engine);
    const std::int64_t cols = shape.empty() ? 1 : shape.back();
    return Seeded{tensor::array(values.data(), shape, tensor::float32),
                  v41reference::Matrix{static_cast<std::int64_t>(values.size()) / cols, cols,
                                       std::vector<double>(values.begin(), values.end())}};
}

inline tensor::array floats(const std::vector<float>& values, tensor::Shape shape) {
    return tensor::array(values.data(), std::move(shape), tensor::float32);
}

inline std::vector<double> hostDoubles(const tensor::array& a) {
    const std::vector<float> v = deepseekV4::hostFloats(a);
    return std::vector<double>(v.begin(), v.end());
}

// max|ours − ref| ÷ max|ref| (ref all zero: the plain largest difference); ∞ when sizes differ.
inline double relativeDifference(const std::vector<double>& ours, const std::vector<double>& ref) {
    if (ours.size() != ref.size()) return INFINITY;
    double difference = 0;
    double largest = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        difference = std::max(difference, std::fabs(ours[i] - ref[i]));
        largest = std::max(largest, std::fabs(ref[i]));
    }
    return largest == 0 ? difference : difference / largest;
}

inline double relativeDifference(const tensor::array& ours, const v41reference::Matrix& ref) {
    return relativeDifference(hostDoubles(ours), ref.values);
}

// The plan of the shared tiny artifact (the one the artifact tests write once per build tree).
inline const v41generator::V41TinyPlan& tinyPlan() { return v41testing::goodPlan(); }

inline const v41generator::PlannedMatrix& plannedMatrix(const std::string& unit, DeepSeekV41BlockMatrix matrix) {
    const v41generator::PlannedMatrix* m = tinyPlan().unit(unit).matrix(matrix);
    if (m == nullptr) throw std::runtime_error("the tiny artifact has no such matrix in " + unit);
    return *m;
}

inline BlockFP8Weights weights(const v41generator::PlannedMatrix& m) {
    return BlockFP8Weights::copying(m.packed, m.scales, m.rows, m.cols, 32, 32);
}

inline v41reference::Matrix referenceWeights(const v41generator::PlannedMatrix& m) {
    return v41reference::blockFP8Matrix(m.packed, m.scales, m.rows, m.cols);
}

// A plain tensor of the plan (bfloat16 or float32 bytes) as float32 values in an array of its shape,
// and as a matrix of rows of its last extent.
inline Seeded plainTensor(const std::string& unit, const std::string& name) {
    const v41generator::PlannedPlain* p = tinyPlan().unit(unit).plain(name);
    if (p == nullptr) throw std::runtime_error("the tiny artifact has no " + name + " in " + unit);
    std::vector<float> values;
    if (p->dtype == DeepSeekV41PlainDType::float32) {
        values.resize(p->bytes.size() / 4);
        std::memcpy(values.data(), p->bytes.data(), values.size() * 4);
    } else {
        for (std::size_t i = 0; i + 1 < p->bytes.size(); i += 2)
            values.push_back(static_cast<float>(
                v41reference::decodeBF16(static_cast<std::uint16_t>(p->bytes[i] | (p->bytes[i + 1] << 8)))));
    }
    tensor::Shape shape;
    for (const std::int64_t d : p->shape) shape.push_back(static_cast<int>(d));
    const std::int64_t cols = p->shape.back();
    return Seeded{tensor::array(values.data(), shape, tensor::float32),
                  v41reference::Matrix{static_cast<std::int64_t>(values.size()) / cols, cols,
                                       std::vector<double>(values.begin(), values.end())}};
}

// The message of the DeepSeekV41Error configuration refusal `call` throws ("accepted" when none; a
// refusal of another case fails the test).
inline std::string configurationRefusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV41Error& error) {
        EXPECT_TRUE(std::holds_alternative<DeepSeekV41Error::Configuration>(error.errorCase())) << error.what();
        return error.message();
    }
    return "accepted";
}

// Expects `call` to throw Error with the case Case and exactly `message`.
template <typename Error, typename Case>
void expectRefusal(const std::function<void()>& call, const std::string& message, const std::string& name) {
    try {
        call();
        ADD_FAILURE() << name << ": accepted";
    } catch (const Error& error) {
        EXPECT_TRUE(std::holds_alternative<Case>(error.errorCase())) << name;
        EXPECT_EQ(error.message(), message) << name;
    }
}

inline std::int64_t inferenceValue(const char* key) { return tinyPlan().inference[key].get<std::int64_t>(); }

}  // namespace corvane::v41test
