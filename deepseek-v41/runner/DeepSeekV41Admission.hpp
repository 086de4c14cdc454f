// Admission of a DeepSeek V4.1 artifact for one run, before any weight is read: the runtime
// authority's evidence bound again, the configuration and tokenizer read as verified files and held
// to the size and SHA-256 "index.json" recorded, the tokenizer's structural tokens and vocabulary
// agreeing with the configuration, the cache-limit knob checked, then the model artifact opened
// through the authority and its units, configuration and tokenizer agreeing on one source. A
// refusal after the artifact was opened releases it (pools, read-ahead) before the error leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

class RunPayloadFlowMeter;

// What an admitted artifact hands the workload.
struct DeepSeekV41AdmittedArtifact {
    std::shared_ptr<DeepSeekV41ModelArtifact> artifact;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;
    DeepSeekV41Config config;
    std::string indexData;
    std::int64_t beginningOfSentenceID = 0;
    std::int64_t endOfSentenceID = 0;
    // The run's position limit (DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount).
    std::int64_t positionLimit = 0;
    // Bytes of one routed-expert tile and of the routed-expert pool; both above 0.
    std::uint64_t expertTileStrideBytes = 0;
    std::uint64_t expertPoolBudgetBytes = 0;
};

struct DeepSeekV41Admission {
    // Read limits of the runtime documents.
    static constexpr std::uint64_t configurationByteLimit = 1'048'576;
    static constexpr std::uint64_t tokenizerByteLimit = 33'554'432;
    static constexpr std::uint64_t indexByteLimit = 8'388'608;
    static constexpr std::uint64_t inferenceConfigurationByteLimit = 1'048'576;
    static constexpr std::uint64_t manifestByteLimit = 8'388'608;

    // Admits the request's artifact in order; throws RunError (artifactNotReady with the failed
    // rule, knobOutOfRange for a negative cache limit) or passes the error of the cancellation
    // checks, the evidence binding, the authority, the parsers and the artifact's opening on
    // unchanged. `checkStopped` throws once the run is stopped (the run cancellation's check);
    // `payloadFlow` records the bytes the artifact reads; `note` announces each finished step.
    static DeepSeekV41AdmittedArtifact admit(const DeepSeekV41ArtifactWorkloadFactory& factory,
                                             const RunRequest& request, const DeepSeekV41EffectiveKnobs& knobs,
                                             const std::function<void()>& checkStopped,
                                             const std::shared_ptr<RunPayloadFlowMeter>& payloadFlow,
                                             const std::function<void(const std::string&)>& note);
};

}  // namespace corvane
