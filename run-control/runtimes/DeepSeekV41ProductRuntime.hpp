// The DeepSeek V4.1 Flash product runtime: the product runner's capabilities, the release gate,
// the tokenizer, an inspection of the configuration and the memory-dial inputs (whose failure only
// leaves the dial ladder and the reply ceiling out), and a runner whose scale follows the chat's
// budget and whose session options follow the conversation and its session file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "deepseek-v41/runner-session/DeepSeekV41SessionOptions.hpp"
#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"
#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane {

// The largest stated token count a chat budget may ask for.
inline constexpr std::int64_t deepSeekV41TokenCountCap = 1'048'576;
// Budget bytes per token above the policy's minimum.
inline constexpr std::uint64_t deepSeekV41BytesPerStatedToken = 4'638;

ModelRuntime makeDeepSeekV41Runtime();

// Above the policy's minimum budget: `stated` with the budget and floor prompt + floor new - 1 +
// (budget - minimum) / 4,638 tokens, at most 1,048,576; else `product`.
DeepSeekV41RunnerScale deepSeekV41ScaleForBudget(std::uint64_t budgetBytes,
                                                 const DeepSeekV41ProductMemoryBudget::Policy& policy);

// None without a user message. The first user message's one-turn prompt sets the first block,
// every later user turn a block; the session file restores and writes when its folder exists or
// can be made. Encoding failures are thrown.
std::optional<DeepSeekV41SessionOptions> makeDeepSeekV41SessionOptions(
    const Conversation& conversation, const PromptTokenizing& tokenizer,
    const std::optional<std::filesystem::path>& sessionFile);

// The host memory the copied-stacks expert path keeps for the policy.
std::uint64_t deepSeekV41RetainedHostBytes(const DeepSeekV41ProductMemoryBudget::Policy& policy);

// Throws the configuration's error; a dial-input failure only leaves the ladder and the ceiling out.
// `gate` says which verified artifacts publish the configuration.
PreparedArtifactRuntimeInspection inspectDeepSeekV41Artifact(
    const ArtifactReference& artifact,
    const DeepSeekV41ProductTokenizer::PublicationGate& gate = DeepSeekV41ProductTokenizer::isAPublishedRelease);

}  // namespace corvane
