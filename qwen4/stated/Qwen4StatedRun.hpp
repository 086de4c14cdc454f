// A stated Qwen4 run: the rung, memory policy, model options and device are given instead of
// chosen from a budget; the model runs one or more turns on token ids, each decoded step scored and
// each answer compared with expected ids, and the run ends in a record (optionally written as a
// file). A developer tool's entry: it opens the container folder directly, without an authority.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/model/Qwen4ModelOptions.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"
#include "qwen4/stated/Qwen4StatedRunRecord.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

enum class Qwen4RunDevice { gpu, cpu };
std::string_view rawValue(Qwen4RunDevice device);  // "gpu", "cpu"
tensor::Device mlxDevice(Qwen4RunDevice device);

namespace Qwen4StatedRun {

struct FollowingTurn {
    std::vector<std::int64_t> inputTokenIDs;
    std::int64_t newTokens = 0;
    std::optional<std::vector<std::int64_t>> expectedTokenIDs;
    std::optional<std::vector<std::int64_t>> forcedTokenIDs;
    std::optional<std::int64_t> passTokens;  // absent: the conversation's
    friend bool operator==(const FollowingTurn&, const FollowingTurn&) = default;
};

struct Configuration {
    std::string containerDirectory;
    std::vector<std::int64_t> promptTokenIDs;
    std::int64_t newTokens = 0;
    Qwen4MemoryRung rung = Qwen4MemoryRung::floor;
    Qwen4MemoryPolicy policy;
    Qwen4ModelOptions options;
    std::optional<std::vector<std::int64_t>> expectedTokenIDs;
    std::optional<std::string> outputDirectory;  // absent: no file
    Qwen4RunDevice device = Qwen4RunDevice::gpu;
    std::optional<std::vector<std::int64_t>> forcedTokenIDs;
    bool stopsAtEndOfSequence = false;
    std::vector<std::int64_t> stopTokenIDs;
    std::vector<FollowingTurn> followingTurns;

    // Every position the conversation feeds: the prompt, the first answer, each following turn's
    // closing id, input and answer, less the last answer id (never fed). An answer is newTokens, or
    // fewer forced ids. Qwen4Error (configuration) past 64 bits.
    std::int64_t positionsReached() const;
    // The longest prefill input: the prompt, or a following turn's input with its closing id.
    std::int64_t largestPassInput() const;
};

inline const std::vector<std::int64_t> referenceStopTokenIDs{248046, 248044};
inline constexpr std::string_view cpuActivationRefusal =
    "a CPU run needs CORVANE_QWEN4_ACTIVATION=f32: MLX 0.31.1's CPU quantized product accumulates BF16 inputs in "
    "BF16, so a BF16 run on the CPU is not the references' arithmetic";

// The run's plan against the policy's device ceiling (maximum positions defaulting to the positions
// reached, activation bytes from the options). Throws Qwen4MemoryPlanError when it does not fit and
// Qwen4Error (configuration) when its context does not hold the run.
Qwen4MemoryPlan memoryPlan(const Configuration& configuration, const Qwen4Container& container);
// Loads the container folder and returns the run's plan; runs nothing and changes no tensor setting.
Qwen4MemoryPlan plan(const Configuration& configuration);

// Runs the configuration and returns its record, written to the output folder when one is named.
// Refusals are Qwen4Error (configuration); plan, container, model, conversation and file errors pass
// unchanged.
Record run(const Configuration& configuration);

}  // namespace Qwen4StatedRun
}  // namespace corvane
