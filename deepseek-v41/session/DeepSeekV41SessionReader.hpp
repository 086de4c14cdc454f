// Reading a V4.1 session-state file back into a generation's state. The file is mapped read-only
// and trusted in nothing: container, bindings, geometry, payload digest, tensor table (entries
// must tile the payload from 0 in table order), ids, prompt-block layout, every tensor against the
// model's blocks, and the Engram state against what the stored ids give. The payload is hashed on a
// second thread while the tensors are copied out; a wrong digest is still the refusal given before
// any later one. The first failure is a DeepSeekV41SessionRefusal; nothing partial is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/session/DeepSeekV41GenerationState.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionFormat.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionRefusal.hpp"

namespace corvane {

// What the reader needs of the model.
struct DeepSeekV41SessionModel {
    const DeepSeekV41Config* config = nullptr;
    std::vector<DeepSeekV41AttentionGeometry> geometries;  // one per block
    std::int64_t positionCount = 0;
    std::function<std::unique_ptr<DeepSeekV41EngramIndexSource>()> makeEngramIndices;
};

namespace DeepSeekV41SessionState {

DeepSeekV41GenerationState read(const std::string& path, const DeepSeekV41SessionModel& model,
                                const DeepSeekV41SessionBinding& binding, std::string_view inferenceRevision,
                                std::int64_t decodePositionLimit, std::optional<std::int64_t> firstTurnTokens);

}  // namespace DeepSeekV41SessionState

}  // namespace corvane
