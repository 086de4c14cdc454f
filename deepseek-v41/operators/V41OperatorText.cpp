#include "deepseek-v41/operators/V41OperatorText.hpp"

#include <charconv>

#include "array-bridge/text/BridgeText.hpp"

namespace corvane::V41OperatorText {

std::string shape(const tensor::array& a) { return BridgeText::shape(a.shape()); }

std::string decimal(float value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // A whole number keeps one fractional digit, as "0.0" and "2.0".
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

}  // namespace corvane::V41OperatorText
