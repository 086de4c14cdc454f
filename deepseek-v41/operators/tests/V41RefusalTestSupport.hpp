// The refusal side of the V4.1 operator tests: the case and text of a thrown DeepSeekV41Error or
// DeepSeekV4Error, and the case indices the expectations name; with the shared inputs and
// comparisons of the operator tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane::v41test {

// A 64-bit extent as an array shape entry.
inline std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

inline std::vector<float> hostFloats(const tensor::array& a) { return deepseekV4::hostFloats(a); }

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
