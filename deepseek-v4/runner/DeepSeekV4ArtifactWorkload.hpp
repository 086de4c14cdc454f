// The admitted DeepSeek V4 Flash artifact of one run, and the factory that admits it. Admission
// goes only through the artifact's runtime authority: the evidence binding again, the
// configuration and tokenizer read as verified files and held to the size and SHA-256 that
// "index.json" recorded, the tokenizer's structural tokens, the model opened with every unit file
// opened through the authority (whose verification the units then trust for their tiles, counting
// each digest skipped), and configuration, tokenizer and units agreeing on vocabulary, bos/eos and
// source. The workload then prices its read arena from the manifests (the routed-expert slots of
// the widest tile, the widest layer's reads, a head window and the read-ahead term), gives the
// memory dial its census, reads every weight through the run's read pipeline made from that
// arena, installs the run-scoped expert residency, runs the passes, and releases everything at
// teardown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunWorkload.hpp"
#include "deepseek-v4/session/DeepSeekV4GenerationSession.hpp"

namespace corvane {

class DeepSeekV4ArtifactWorkload final : public DeepSeekV4RunWorkload {
public:
    // Read limits of the runtime documents.
    static constexpr std::uint64_t configurationByteLimit = 1'048'576;
    static constexpr std::uint64_t tokenizerByteLimit = 33'554'432;
    static constexpr std::uint64_t indexByteLimit = 8'388'608;
    static constexpr std::uint64_t manifestByteLimit = 8'388'608;

    // Takes over the opened artifact. Throws RunError artifactNotReady when no routed-expert tile
    // stride is representable, the read arena leaves 64 bits, or the configuration routes a token
    // to no expert.
    DeepSeekV4ArtifactWorkload(std::shared_ptr<DeepSeekV4ModelArtifact> artifact,
                               std::shared_ptr<const ArtifactRuntimeAuthority> authority,
                               DeepSeekV4EffectiveKnobs knobs, std::shared_ptr<DeepSeekV4ExecutionControl> control);
    ~DeepSeekV4ArtifactWorkload() override;

    // The read arena a workload of these knobs holds over an artifact of `sizes`: the expert slots
    // are the tiles a layer's reads hold and, with a run-scoped residency, the token-hash layers'
    // tiles read ahead. Throws DeepSeekV4Error (configuration) when a term overflows.
    static DeepSeekV4ReadArenaPlan readArenaOf(const DeepSeekV4ReadArenaPlan::Sizes& sizes,
                                               const DeepSeekV4EffectiveKnobs& knobs);
    // The output head's rows read at once: the chunk knob, but never more rows than the head has (a
    // chunk past the vocabulary reads the whole head at once). A chunk below 1 is left to be refused.
    static std::int64_t headRowsPerRead(std::int64_t logitChunkRows, std::int64_t vocabularySize);
    DeepSeekV4ArtifactWorkload(const DeepSeekV4ArtifactWorkload&) = delete;
    DeepSeekV4ArtifactWorkload& operator=(const DeepSeekV4ArtifactWorkload&) = delete;

    std::int64_t layerCount() const override { return layerCount_; }
    std::int64_t vocabularySize() const override { return configuration_.vocabularySize; }
    std::int64_t eosTokenID() const override { return configuration_.eosTokenID; }
    std::int64_t maximumPositionCount() const override { return configuration_.maximumPositionCount; }
    const std::string& sourceRepository() const override { return sourceRepository_; }
    const std::string& sourceRevision() const override { return sourceRevision_; }
    DeepSeekV4ReadArenaPlan readArena() const override { return readArena_; }
    // Routed experts gathered per dispatch, by the run's residency or a layer step's own backend
    // (the configuration's experts per token, at least 1).
    std::int64_t expertGatherTilesPerDispatch() const { return expertGatherTilesPerDispatch_; }
    const DeepSeekV4Config& configuration() const override { return configuration_; }
    const std::shared_ptr<DeepSeekV4ExecutionControl>& control() const { return control_; }
    std::optional<DeepSeekV4ReadAccountingSnapshot> readSnapshot() const override;
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const override { return phaseAccounting_; }
    std::shared_ptr<const ArtifactRuntimeAuthority> authority() const override { return authority_; }
    bool hasArtifact() const override { return artifact_ != nullptr; }
    bool beganExecution() const override { return beganExecution_; }
    // Present only with run-scoped backends, after execution began and before release.
    std::shared_ptr<DeepSeekV4RunExperts> expertResidency() const { return expertResidency_; }
    std::optional<DeepSeekV4PinnedTierMetrics> pinnedTierMetrics() const override;
    std::optional<DeepSeekV4PinnedTierMetrics> releasedPinnedTierMetrics() const override {
        return releasedPinnedTierMetrics_;
    }

    std::optional<DeepSeekV4MemoryDial::Census> memoryCensus() const override;
    void applyPins(const std::set<std::int64_t>& layers, std::uint64_t budgetBytes, bool pinOutputHead) override;
    void attachReadPipeline(std::shared_ptr<ReadPipeline> pipeline) override;
    std::optional<ProbeFiles> queueDepthProbeFiles() const override;
    // Hears the bytes the pipeline landed per kind at each layer's end (the run's payload flow).
    void setLandedObserver(std::function<void(ReadKind kind, std::uint64_t bytes)> observer);
    void beginExecution() override;
    // Builds and installs the run-scoped residency when the knobs ask for one and none exists;
    // throws the residency's refusal.
    void prepareExpertResidency();
    DeepSeekV4PassResult prefill(const std::vector<std::int64_t>& prompt, std::int64_t positionLimit,
                                 const LayerProgress& progress, const std::function<void()>& checkStop) override;
    // artifactNotReady "V4 decode has no admitted artifact and prefill state" after release or
    // before the prefill.
    DeepSeekV4PassResult decodeStep(std::int64_t tokenID, const LayerProgress& progress,
                                    const DeepSeekV4RunCancellation& cancellation) override;
    void release() noexcept override;

    const std::shared_ptr<DeepSeekV4ModelArtifact>& artifact() const { return artifact_; }
    const std::vector<DeepSeekV4RunExperts::HashRoutedLayer>& hashRoutedLayers() const { return hashRoutedLayers_; }

private:
    DeepSeekV4GenerationInputs generationInputs(const LayerProgress& progress,
                                                std::function<void()> passStarted = {}) const;

    std::shared_ptr<DeepSeekV4ModelArtifact> artifact_;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority_;
    std::shared_ptr<DeepSeekV4GenerationSession> generationSession_;
    DeepSeekV4EffectiveKnobs knobs_;
    std::shared_ptr<DeepSeekV4ExecutionControl> control_;
    bool beganExecution_ = false;
    std::int64_t layerCount_ = 0;
    std::string sourceRepository_;
    std::string sourceRevision_;
    DeepSeekV4ReadArenaPlan readArena_;
    std::shared_ptr<ReadPipeline> pipeline_;
    std::function<void(ReadKind, std::uint64_t)> landedObserver_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    DeepSeekV4Config configuration_;
    std::int64_t expertGatherTilesPerDispatch_ = 1;
    std::optional<DeepSeekV4PinnedTierMetrics> releasedPinnedTierMetrics_;
    std::shared_ptr<DeepSeekV4RunExperts> expertResidency_;
    std::vector<DeepSeekV4RunExperts::HashRoutedLayer> hashRoutedLayers_;
};

class DeepSeekV4ArtifactWorkloadFactory final : public DeepSeekV4RunWorkloadFactory {
public:
    explicit DeepSeekV4ArtifactWorkloadFactory(bool requiresRuntimeAuthority = true)
        : requiresRuntimeAuthority_(requiresRuntimeAuthority) {}

    bool requiresRuntimeAuthority() const override { return requiresRuntimeAuthority_; }
    // Admission in order; throws RunError artifactNotReady with the failed rule, or passes on the
    // error of the cancellation checks, the evidence binding, the authority, the vocabulary or the
    // model artifact unchanged. An authority is required whatever requiresRuntimeAuthority says.
    std::shared_ptr<DeepSeekV4RunWorkload> makeWorkload(const RunRequest& request,
                                                        const DeepSeekV4EffectiveKnobs& knobs,
                                                        const std::shared_ptr<DeepSeekV4RunCancellation>& cancellation,
                                                        const WorkloadReads& reads = {}) override;

private:
    bool requiresRuntimeAuthority_ = true;
};

}  // namespace corvane
