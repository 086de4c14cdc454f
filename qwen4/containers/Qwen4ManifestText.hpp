// The typed errors the Qwen4 container's refusals throw.
#pragma once

#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

inline Qwen4Error qwen4ArtifactError(std::string message) {
    return Qwen4Error(Qwen4Error::Artifact{std::move(message)});
}
inline Qwen4Error qwen4OperatorInputError(std::string message) {
    return Qwen4Error(Qwen4Error::OperatorInput{std::move(message)});
}

}  // namespace corvane
