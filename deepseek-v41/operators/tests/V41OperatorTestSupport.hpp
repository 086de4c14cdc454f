// Seeded inputs and comparisons shared by the V4.1 operator tests: float32 arrays with the same
// values as doubles for the float64 reference, host copies, the relative difference the stated
// tolerances use, and the case and text of a thrown DeepSeekV41Error.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane::v41test {

struct Seeded {
    tensor::array array = tensor::array(0.0f);
    std::vector<double> values;
};

inline Seeded seeded(std::uint32_t seed, tensor::Shape shape, float low = -1, float high = 1) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(tensor::shape_size(shape));
    for (float& v : values) v = uniform(engine);
    return Seeded{tensor::array(values.data(), shape, tensor::float32),
                  std::vector<double>(values.begin(), values.end())};
}

inline tensor::array floats(const std::vector<float>& values, tensor::Shape shape) {
    return tensor::array(values.data(), shape, tensor::float32);
}

inline std::vector<float> hostFloats(const tensor::array& a) {
    const tensor::array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    tensor::eval(dense);
    return std::vector<float>(dense.data<float>(), dense.data<float>() + dense.size());
}

inline std::vector<double> hostDoubles(const tensor::array& a) {
    const std::vector<float> v = hostFloats(a);
    return std::vector<double>(v.begin(), v.end());
}

// max|ours − ref| ÷ max|ref| (infinite when the sizes differ).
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

// "<case index>: <message>" of the DeepSeekV41Error `body` throws; "no error" or "other" otherwise.
inline std::string v41Failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const DeepSeekV41Error& error) {
        return std::to_string(error.errorCase().index()) + ": " + error.message();
    } catch (...) {
        return "other";
    }
    return "no error";
}

inline std::string v4Failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const DeepSeekV4Error& error) {
        return std::to_string(error.errorCase().index()) + ": " + error.message();
    } catch (...) {
        return "other";
    }
    return "no error";
}

// Case indices of DeepSeekV41Error and DeepSeekV4Error, for the expectations.
inline constexpr int v41Configuration = 0;
inline constexpr int v41UnsupportedArchitecture = 1;
inline constexpr int v41Artifact = 3;
inline constexpr int v41Experts = 4;
inline constexpr int v4HyperConnection = 3;

inline std::string v41Text(int errorCase, const std::string& message) {
    return std::to_string(errorCase) + ": " + message;
}

}  // namespace corvane::v41test
