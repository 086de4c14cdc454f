// The Qwen4 product runtime: the container test, the cached tokenizer under the chat's reasoning
// effort, an inspection that admits the container and builds its memory-dial ladder, and a runner
// with the chat context of the turn.
#pragma once

#include <cstdint>
#include <optional>

#include "qwen4/chat/Qwen4ChatHistory.hpp"
#include "qwen4/run/Qwen4RunEngine.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"
#include "run-control/runtimes/Qwen4ProductTokenizer.hpp"

namespace corvane {

// Its tokenizers are kept in the settings' cache.
ModelRuntime makeQwen4Runtime(const Qwen4RuntimeSettings& settings = Qwen4RuntimeSettings::product());
// The same runtime with another runner for each turn (a local copy's stated runner); the
// capabilities stay the product runner's.
ModelRuntime makeQwen4Runtime(
    const Qwen4RuntimeSettings& settings,
    std::function<std::shared_ptr<RunnerFacade>(const Conversation&, const RunnerContext&)> makeRunner);

// The smaller of the device's working set and memory limit among those known, read once per process.
std::optional<std::uint64_t> qwen4ProcessResidencyCeiling();

// Without authority: RunError artifactNotReady "Qwen4 requires complete verification and a rooted
// runtime authority"; admission and census errors pass through.
PreparedArtifactRuntimeInspection inspectQwen4Artifact(const ArtifactReference& artifact,
                                                       const Qwen4RuntimeSettings& settings);

// The new tokens the floor rung's position limit leaves after the prompt; 0 without a limit.
std::int64_t qwen4ResponseTokenCeiling(const Qwen4DialLadder& ladder, std::uint64_t budgetBytes,
                                       std::int64_t promptTokens);

// No context unless the last message is the user's. Throws the continuation's encoding error.
std::optional<Qwen4ChatContext> makeQwen4ChatContext(const Conversation& conversation, const RunnerContext& context);

// The runner's settings for the chat (the chat context as above).
Qwen4RunSettings makeQwen4RunSettings(const Conversation& conversation, const RunnerContext& context,
                                      const Qwen4RuntimeSettings& settings);

}  // namespace corvane
