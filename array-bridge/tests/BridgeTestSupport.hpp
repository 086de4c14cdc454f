// Helpers for the array-bridge tests: host copies of arrays, closeness checks, counted
// release callbacks and exact error texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "array-bridge/weights/WrappedBuffers.hpp"
#include "tensor/tensor.hpp"

namespace corvane::testing {

// The elements of `a` in row-major order as floats (evaluates).
std::vector<float> hostFloats(const tensor::array& a);
// The elements of an integer array (evaluates).
std::vector<std::int64_t> hostIntegers(const tensor::array& a);

// Largest |a - b| over two equally long lists.
float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b);

// Uniform values in [-1, 1) with a fixed seed.
tensor::array randomFloats(const tensor::Shape& shape, std::uint64_t seed, tensor::Dtype dtype = tensor::float32);

// Counts how often the callbacks it hands out run.
class ReleaseCounter {
public:
    ReleaseCallback callback() {
        auto count = count_;
        return [count] { count->fetch_add(1); };
    }
    int count() const { return count_->load(); }

private:
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// Runs `action`, which must throw E with exactly `text` as what().
template <typename E>
void expectThrowsText(const std::function<void()>& action, const std::string& text) {
    try {
        action();
        ADD_FAILURE() << "expected an error: " << text;
    } catch (const E& error) {
        EXPECT_EQ(std::string(error.what()), text);
    }
}

}  // namespace corvane::testing
