// Admission of a DeepSeek V4.1 artifact for one run, before any weight is read: the runtime
// authority's evidence bound again, the configuration and tokenizer read as verified files and held
// to the size and SHA-256 "index.json" recorded, the tokenizer's structural tokens and vocabulary
// agreeing with the configuration, the instruments and the cache-limit knob, then the model artifact
// opened through the authority and its units, configuration and tokenizer agreeing on one source;
// then the Engram token map, the session binding, the workload and the forward model over the
// artifact with the instruments asked for. A refusal after the artifact was opened shuts it down
// (pools, read-ahead) before the error leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct DeepSeekV41Admission {
    // Read limits of the runtime documents.
    static constexpr std::uint64_t configurationByteLimit = 1'048'576;
    static constexpr std::uint64_t tokenizerByteLimit = 33'554'432;
    static constexpr std::uint64_t indexByteLimit = 8'388'608;
    static constexpr std::uint64_t inferenceConfigurationByteLimit = 1'048'576;
    static constexpr std::uint64_t manifestByteLimit = 8'388'608;

    // Admits the request's artifact in order and returns its workload; throws RunError
    // (artifactNotReady with the failed rule, knobOutOfRange for a negative cache limit) or passes
    // the error of the cancellation checks, the evidence binding, the authority, the parsers, the
    // profile and probe environment, the artifact's opening, the Engram token map and the model's
    // construction on unchanged. Any refusal after the artifact was opened shuts it down (read-ahead,
    // pools, pins) before the error leaves; nothing of a refused admission survives. The artifact
    // reads through the page cache: its file access has no uncached route, so `context.reads` is
    // not consulted.
    // What the model artifact of a verified reference holds for a run of `knobs` with nothing
    // pinned, as the run prices it: its read arena, its widest block's dense reads and its retained
    // host buffers. The artifact is opened through the authority as admit opens it (no weight is
    // read) and released before this returns.
    struct OpenedHoldings {
        DeepSeekV41ReadArena readArena;
        std::uint64_t widestBlockReadBytes = 0;
        std::uint64_t retainedHostBytes = 0;
    };
    // Throws RunError artifactNotReady without a rooted authority or its configuration; the
    // readers' and the opening's errors pass through.
    static OpenedHoldings openedHoldings(const ArtifactReference& artifact, const DeepSeekV41EffectiveKnobs& knobs);

    static std::shared_ptr<DeepSeekV41ArtifactWorkload> admit(const DeepSeekV41ArtifactWorkloadFactory& factory,
                                                              const RunRequest& request,
                                                              const DeepSeekV41EffectiveKnobs& knobs,
                                                              const DeepSeekV41WorkloadContext& context);
};

}  // namespace corvane
