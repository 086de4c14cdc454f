// Raw values of the router arithmetic.
#include "qwen4/moe/Qwen4RouterArithmetic.hpp"

namespace corvane {

// Maps the two router arithmetics to their strings and back; the way back compares against
// rawValue, so both directions share one spelling.
std::string_view rawValue(Qwen4RouterArithmetic arithmetic) {
    return arithmetic == Qwen4RouterArithmetic::softmaxThenTopK ? "softmax-then-top-k" : "top-k-then-softmax";
}

std::optional<Qwen4RouterArithmetic> qwen4RouterArithmetic(std::string_view raw) {
    for (const auto a : allQwen4RouterArithmetics) {
        if (rawValue(a) == raw) return a;
    }
    return std::nullopt;
}

}  // namespace corvane
