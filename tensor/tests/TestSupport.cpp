/*
 * Evaluates arrays and copies their elements into host vectors for comparison. Each reader goes
 * through contiguous() first, because indexing data() of a transposed or broadcast array would
 * follow its storage and not its logical order.
 */
#include "tensor/tests/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace tensor::testing {

std::vector<double> values(array a) {
    std::vector<double> out(a.size());
    if (is_floating_point(a.dtype())) {
        array dense = contiguous(astype(a, float32));
        dense.eval();
        for (size_t i = 0; i < a.size(); ++i) out[i] = dense.data<float>()[i];
    } else if (a.dtype() == uint64) {
        // A cast to int64 would turn values from 2^63 upwards negative, so uint64 is read in its
        // own type.
        array dense = contiguous(a);
        dense.eval();
        for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<double>(dense.data<uint64_t>()[i]);
    } else {
        array dense = contiguous(astype(a, int64));
        dense.eval();
        for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<double>(dense.data<int64_t>()[i]);
    }
    return out;
}

std::vector<uint16_t> bits16(array a) {
    array dense = contiguous(a);
    dense.eval();
    const uint16_t* p = dense.data<uint16_t>();
    return std::vector<uint16_t>(p, p + a.size());
}

std::vector<uint32_t> float_bits(array a) {
    array dense = contiguous(astype(a, float32));
    dense.eval();
    std::vector<uint32_t> bits(dense.size());
    // Copying bytes keeps the sign of zero and NaN patterns visible to the comparison.
    std::memcpy(bits.data(), dense.data<float>(), bits.size() * sizeof(float));
    return bits;
}

void expect_argument_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        try {
            c.call();
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error; expected: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace tensor::testing
