// A small session-state model and a state to match it: one window-only block of 4 rows of 8 values
// and a 16-entry vocabulary, no Engram. Seeds and the reader's fuzz target share it.
#pragma once

#include <string>

#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane::DeepSeekV41SessionState {

struct Sample {
    DeepSeekV41Config config;
    DeepSeekV41SessionModel model;
    DeepSeekV41SessionBinding binding{"sample", std::string(64, '0')};
    std::string inferenceRevision{DeepSeekV41UpstreamInference::revision};
    Sample();
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;
    // Writes a state of ids 1, 2, 3 with shared top-k lists to `path`.
    void write(const std::string& path) const;
};

}  // namespace corvane::DeepSeekV41SessionState
