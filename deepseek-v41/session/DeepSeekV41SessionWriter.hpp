// Writing a V4.1 generation's state to a session-state file. The file is streamed into an atomic
// replacement of the target: the header first (its size is known before any tensor is read, the
// payload digest being a fixed 64 characters), then each tensor as it is evaluated, hashed as it is
// written (a large tensor on a second thread while it is written), then the header again with the
// real digest; only the finished file replaces the target. Memory beyond the state itself stays at
// one small buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "deepseek-v41/session/DeepSeekV41GenerationState.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionFormat.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionRefusal.hpp"

namespace corvane {

namespace DeepSeekV41SessionState {

// Points of a write that an observer sees (tests stop a child process there).
enum class WriteStep { temporaryMade, headerWritten, payloadHalfWritten, headerRewritten, committed };

// Writes the generation state to `path` (its folder must exist). Throws DeepSeekV41SessionRefusal
// for a state it will not store (one a failed pass left half advanced among them); array, encoding
// and file errors pass through. An earlier file at `path` stays whole unless the new one is complete.
DeepSeekV41SessionSnapshotSummary write(const DeepSeekV41GenerationState& state, const DeepSeekV41Config& config,
                                        const DeepSeekV41SessionBinding& binding, std::string_view inferenceRevision,
                                        const std::string& path, const std::function<void(WriteStep)>& onStep = {});

}  // namespace DeepSeekV41SessionState

}  // namespace corvane
