// The DeepSeek V4 Flash product runtime: the product runner's capabilities, the V4 index gate, the
// tokenizer, an inspection of the configuration and the memory-dial inputs (whose failure only
// leaves the dial ladder and the reply ceiling out), and a runner scaled by the chat's budget.
#pragma once

#include <cstdint>

#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane {

// Budgets above this are dialled; at or below it the product scale holds.
inline constexpr std::uint64_t deepSeekV4DialThresholdBytes = DeepSeekV4RunnerScale::dialThresholdBytes;

ModelRuntime makeDeepSeekV4Runtime();

// `dial` with the budget above the threshold, else `product`.
DeepSeekV4RunnerScale deepSeekV4ScaleForBudget(std::uint64_t budgetBytes);

// Throws the configuration's error; a dial-input failure only leaves the ladder and the ceiling out.
// `gate` says which verified artifacts publish the configuration.
PreparedArtifactRuntimeInspection inspectDeepSeekV4Artifact(
    const ArtifactReference& artifact,
    const DeepSeekV4ProductTokenizer::PublicationGate& gate = DeepSeekV4ProductTokenizer::isThePublication);

// The most new tokens the runner at the budget's scale allows after the prompt.
std::int64_t deepSeekV4ResponseTokenCeiling(const DeepSeekV4Config& configuration,
                                            const DeepSeekV4MemoryDialInputs::ArtifactProfile& profile,
                                            std::uint64_t budgetBytes, std::int64_t promptTokens);

}  // namespace corvane
