// Small text helpers of the Qwen4 container's refusals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

inline Qwen4Error qwen4ArtifactError(std::string message) {
    return Qwen4Error(Qwen4Error::Artifact{std::move(message)});
}
inline Qwen4Error qwen4OperatorInputError(std::string message) {
    return Qwen4Error(Qwen4Error::OperatorInput{std::move(message)});
}

// "[a, b, c]"
template <typename T>
std::string bracketedList(const std::vector<T>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

}  // namespace corvane
