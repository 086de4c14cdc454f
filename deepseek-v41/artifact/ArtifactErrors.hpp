// Shorthands for the refusals of the V4.1 artifact code: one DeepSeekV41Error of the artifact,
// experts or engram case carrying the whole sentence.
#pragma once

#include <string>

#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane::v41 {

inline DeepSeekV41Error artifactError(std::string message) {
    return DeepSeekV41Error(DeepSeekV41Error::Artifact{std::move(message)});
}
inline DeepSeekV41Error expertsError(std::string message) {
    return DeepSeekV41Error(DeepSeekV41Error::Experts{std::move(message)});
}
inline DeepSeekV41Error engramError(std::string message) {
    return DeepSeekV41Error(DeepSeekV41Error::Engram{std::move(message)});
}

}  // namespace corvane::v41
