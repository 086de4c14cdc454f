// Held values of test arrays.
#include "qwen4/operators/tests/OperatorTestArrays.hpp"

#include "qwen4/reference/QwenOperatorReference.hpp"

namespace corvane::qwen4opstest {

std::vector<double> heldValues(const std::vector<double>& values, tensor::Dtype dtype) {
    std::vector<double> held(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double single = static_cast<float>(values[i]);
        held[i] = dtype == tensor::bfloat16 ? qwenreference::roundToBFloat16(single) : single;
    }
    return held;
}

}  // namespace corvane::qwen4opstest
