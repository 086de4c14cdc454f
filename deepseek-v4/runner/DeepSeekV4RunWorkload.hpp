// What the V4 run engine sees of an admitted artifact: the facts it checks a request against, the
// accountings it reports, the census it plans pins with, and the passes it drives (the prompt, then
// one token at a time), each ending in the greedy token, its logits and the completed layer count;
// and the factory that admits an artifact for a request. The engine holds the workload from
// admission to its teardown and releases it once. Tests stand in for both with fakes.
//
// Threads: everything runs on the run's decode thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deepseek-v4/admission/DeepSeekV4ReadArenaPlan.hpp"
#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"
#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "runners/engine/WorkloadReads.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class ArtifactRuntimeAuthority;
class DeepSeekV4RunCancellation;

// The result of a pass: the greedy token, the logits it was chosen from, the layers completed.
// What a decode on the one-token step cost, and the step's arena after it against its bound.
struct DeepSeekV4PassStep {
    StepTokenCounts counts;
    std::uint64_t arenaBytes = 0;
    std::uint64_t arenaBoundBytes = 0;
    std::uint64_t plans = 0;
};

struct DeepSeekV4PassResult {
    std::int64_t tokenID = 0;
    std::vector<float> logits;
    std::int64_t completedLayers = 0;
    std::optional<DeepSeekV4PassStep> step;  // a decode on the one-token step
};

class DeepSeekV4RunWorkload {
public:
    // Hears (completed layers, total layers) after every layer of a pass.
    using LayerProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

    virtual ~DeepSeekV4RunWorkload() = default;

    // The admitted artifact's facts.
    virtual std::int64_t layerCount() const = 0;
    virtual std::int64_t vocabularySize() const = 0;
    virtual std::int64_t eosTokenID() const = 0;
    virtual std::int64_t maximumPositionCount() const = 0;
    virtual const std::string& sourceRepository() const = 0;
    virtual const std::string& sourceRevision() const = 0;
    // What the run's read pipeline holds (its arena and read-ahead term, priced in the plan).
    virtual DeepSeekV4ReadArenaPlan readArena() const = 0;
    virtual const DeepSeekV4Config& configuration() const = 0;
    // The weight bytes the run obtained so far: read (the pipeline's landed bytes, dense and
    // expert) and served from the pinned tier; absent before a read pipeline is attached.
    virtual std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const = 0;
    virtual const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const = 0;
    // Absent after release.
    virtual std::shared_ptr<const ArtifactRuntimeAuthority> authority() const = 0;
    // Whether the artifact is still held (false after release).
    virtual bool hasArtifact() const = 0;
    virtual bool beganExecution() const = 0;
    // The live artifact's pinned tier; the tier captured at release.
    virtual std::optional<DeepSeekV4PinnedTierMetrics> pinnedTierMetrics() const = 0;
    virtual std::optional<DeepSeekV4PinnedTierMetrics> releasedPinnedTierMetrics() const = 0;

    // The byte census for the memory dial; absent without an artifact or when the census refuses
    // the figures.
    virtual std::optional<DeepSeekV4MemoryDial::Census> memoryCensus() const = 0;
    // Pins the listed layers (and the output head) within `budgetBytes`; nothing without an artifact.
    virtual void applyPins(const std::set<std::int64_t>& layers, std::uint64_t budgetBytes, bool pinOutputHead) = 0;
    // Every weight byte of the run is read through `pipeline` from now on (made from readArena()
    // before the first read); the control shuts it down on cancel.
    virtual void attachReadPipeline(std::shared_ptr<ReadPipeline> pipeline) = 0;
    // The files the queue depth is measured over: every expert container of the artifact (the span
    // the decode reads), opened through the artifact's file access, with the read size (the widest
    // container's tile stride); absent without an artifact or expert containers. The caller closes
    // the descriptors.
    struct ProbeFiles {
        std::vector<int> descriptors;
        std::int64_t readSizeBytes = 0;
    };
    virtual std::optional<ProbeFiles> queueDepthProbeFiles() const = 0;
    // Once, before the first pass: bounds and clears the array library's buffer cache, gives
    // malloc's free memory back and prepares the expert residency; later calls do nothing.
    virtual void beginExecution() = 0;
    // The whole prompt in one pass with caches for `positionLimit` positions; keeps the generation
    // session, and with cross-layer prefetch the token-hash layers' maps. `checkStop` is the run's
    // latch-then-control check.
    virtual DeepSeekV4PassResult prefill(const std::vector<std::int64_t>& prompt, std::int64_t positionLimit,
                                         const LayerProgress& progress, const std::function<void()>& checkStop) = 0;
    // One token after the last.
    virtual DeepSeekV4PassResult decodeStep(std::int64_t tokenID, const LayerProgress& progress,
                                            const DeepSeekV4RunCancellation& cancellation) = 0;
    // Stops and drops the session, the residency and the artifact; never fails; repeatable.
    virtual void release() noexcept = 0;
};

class DeepSeekV4RunWorkloadFactory {
public:
    virtual ~DeepSeekV4RunWorkloadFactory() = default;
    // Whether the runner's request check demands a runtime authority.
    virtual bool requiresRuntimeAuthority() const = 0;
    // Admits the request's artifact, to be read as `reads` says, or throws; a failed admission
    // keeps nothing.
    virtual std::shared_ptr<DeepSeekV4RunWorkload> makeWorkload(
        const RunRequest& request, const DeepSeekV4EffectiveKnobs& knobs,
        const std::shared_ptr<DeepSeekV4RunCancellation>& cancellation, const WorkloadReads& reads) = 0;
};

}  // namespace corvane
