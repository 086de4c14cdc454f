/*
 * Turns element types, shapes, integer lists and numbers into the short strings that error
 * messages are assembled from. The functions keep no state, and rankMismatch builds on shape, so
 * shapes read the same in every text made here.
 */
#include "array-bridge/text/BridgeText.hpp"

namespace corvane::BridgeText {

std::string dtype(tensor::Dtype dtype) { return std::string(tensor::dtype_name(dtype)); }

std::string shape(const tensor::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

std::string list(std::span<const int> values) {
    std::string text = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + ")";
}

std::string hex(std::uint64_t value, int minimumDigits) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string reversed;
    // The body runs before the test so that zero still yields one digit. Digits come out lowest
    // first, and the padding is appended at that end too: 0x1a with a minimum of 4 collects
    // "a100", which the final reversal turns into "001a".
    do {
        reversed += digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (static_cast<int>(reversed.size()) < minimumDigits) reversed += '0';
    return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace corvane::BridgeText

namespace corvane::BridgeText {

std::string rankMismatch(const tensor::Shape& packed, const tensor::Shape& scales) {
    return "packed " + shape(packed) + " and scales " + shape(scales) +
           " must both be rank 2 (one matrix) or rank 3 (an expert stack), and must agree";
}

}  // namespace corvane::BridgeText
