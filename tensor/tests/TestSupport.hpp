// Helpers for tensor/ tests: reading evaluated arrays into host vectors.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tensor/tensor.hpp"

namespace tensor::testing {

// Elements of `a` in logical row-major order converted to double (evaluates).
std::vector<double> values(array a);
// Raw 16-bit patterns of a float16/bfloat16 array in logical order.
std::vector<uint16_t> bits16(array a);
// Bit patterns of `a`'s elements converted to float32 (exact for every floating dtype but
// float64), in logical order: for comparing results bit for bit.
std::vector<uint32_t> float_bits(array a);

// A call and the std::invalid_argument text it must raise.
struct ErrorCase {
    std::function<void()> call;
    const char* message;
};
// Runs each call and checks its error text.
void expect_argument_errors(const std::vector<ErrorCase>& cases);

}  // namespace tensor::testing
