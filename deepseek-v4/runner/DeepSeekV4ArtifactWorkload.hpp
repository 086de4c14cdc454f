// The admitted DeepSeek V4 Flash artifact of one run, and the factory that admits it. Admission
// goes only through the artifact's runtime authority: the evidence binding again, the
// configuration and tokenizer read as verified files and held to the size and SHA-256 that
// "index.json" recorded, the tokenizer's structural tokens, the model opened with every unit file
// opened through the authority (whose verification the units then trust for their tiles, counting
// each digest skipped), and configuration, tokenizer and units agreeing on vocabulary, bos/eos and
// source. The workload then prices its routed-expert pool from the widest tile, gives
// the memory dial its census, installs the run-scoped expert residency within exactly the priced
// bytes, runs the passes, and releases everything at teardown.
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
    // stride is representable, the pool (stride x expertPoolSlots) leaves 64 bits, or the
    // configuration routes a token to no expert. `uncachedReads`: the expert backends' readers go
    // around the page cache (the artifact was opened for uncached range reads too).
    DeepSeekV4ArtifactWorkload(std::shared_ptr<DeepSeekV4ModelArtifact> artifact,
                               std::shared_ptr<const ArtifactRuntimeAuthority> authority,
                               DeepSeekV4EffectiveKnobs knobs, std::shared_ptr<DeepSeekV4ExecutionControl> control,
                               bool uncachedReads = false);
    ~DeepSeekV4ArtifactWorkload() override;
    DeepSeekV4ArtifactWorkload(const DeepSeekV4ArtifactWorkload&) = delete;
    DeepSeekV4ArtifactWorkload& operator=(const DeepSeekV4ArtifactWorkload&) = delete;

    std::int64_t layerCount() const override { return layerCount_; }
    std::int64_t vocabularySize() const override { return configuration_.vocabularySize; }
    std::int64_t eosTokenID() const override { return configuration_.eosTokenID; }
    std::int64_t maximumPositionCount() const override { return configuration_.maximumPositionCount; }
    const std::string& sourceRepository() const override { return sourceRepository_; }
    const std::string& sourceRevision() const override { return sourceRevision_; }
    std::uint64_t expertPoolBudgetBytes() const override { return expertPoolBudgetBytes_; }
    std::int64_t expertGatherTilesPerDispatch() const override { return expertGatherTilesPerDispatch_; }
    const DeepSeekV4Config& configuration() const override { return configuration_; }
    const DeepSeekV4EffectiveKnobs& knobs() const override { return knobs_; }
    const std::shared_ptr<DeepSeekV4ExecutionControl>& control() const override { return control_; }
    const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const override { return readAccounting_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const override { return phaseAccounting_; }
    std::shared_ptr<const ArtifactRuntimeAuthority> authority() const override { return authority_; }
    bool hasArtifact() const override { return artifact_ != nullptr; }
    bool beganExecution() const override { return beganExecution_; }
    std::shared_ptr<DeepSeekV4RunExpertBackends> expertResidency() const override { return expertResidency_; }
    std::optional<DeepSeekV4PinnedTierMetrics> pinnedTierMetrics() const override;
    std::optional<DeepSeekV4PinnedTierMetrics> releasedPinnedTierMetrics() const override {
        return releasedPinnedTierMetrics_;
    }

    std::optional<DeepSeekV4MemoryDial::Census> memoryCensus() const override;
    void applyPins(const std::set<std::int64_t>& layers, std::uint64_t budgetBytes, bool pinOutputHead) override;
    void beginExecution() override;
    // Throws the residency's refusal, or artifactNotReady when it reserved other bytes than the
    // priced pool (and is shut down again).
    void prepareExpertResidency() override;
    DeepSeekV4PassResult prefill(const std::vector<std::int64_t>& prompt, std::int64_t positionLimit,
                                 const LayerProgress& progress, const std::function<void()>& checkStop) override;
    // artifactNotReady "V4 decode has no admitted artifact and prefill state" after release or
    // before the prefill.
    DeepSeekV4PassResult decodeStep(std::int64_t tokenID, const LayerProgress& progress,
                                    const DeepSeekV4RunCancellation& cancellation) override;
    void release() noexcept override;

    const std::shared_ptr<DeepSeekV4ModelArtifact>& artifact() const { return artifact_; }
    const std::shared_ptr<DeepSeekV4GenerationSession>& generationSession() const { return generationSession_; }
    const std::vector<DeepSeekV4RunExpertBackends::HashRoutedLayer>& hashRoutedLayers() const {
        return hashRoutedLayers_;
    }

    // The knobs' backend configuration, with noCache for uncached reads.
    PagedBackendConfiguration backendConfiguration() const;

private:
    DeepSeekV4GenerationInputs generationInputs(const LayerProgress& progress) const;

    std::shared_ptr<DeepSeekV4ModelArtifact> artifact_;
    std::shared_ptr<const ArtifactRuntimeAuthority> authority_;
    std::shared_ptr<DeepSeekV4GenerationSession> generationSession_;
    DeepSeekV4EffectiveKnobs knobs_;
    std::shared_ptr<DeepSeekV4ExecutionControl> control_;
    bool uncachedReads_ = false;
    bool beganExecution_ = false;
    std::int64_t layerCount_ = 0;
    std::string sourceRepository_;
    std::string sourceRevision_;
    std::uint64_t expertPoolBudgetBytes_ = 0;
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    DeepSeekV4Config configuration_;
    std::int64_t expertGatherTilesPerDispatch_ = 1;
    std::optional<DeepSeekV4PinnedTierMetrics> releasedPinnedTierMetrics_;
    std::shared_ptr<DeepSeekV4RunExpertBackends> expertResidency_;
    std::vector<DeepSeekV4RunExpertBackends::HashRoutedLayer> hashRoutedLayers_;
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
                                                        const DeepSeekV4WorkloadReads& reads = {}) override;

private:
    bool requiresRuntimeAuthority_ = true;
};

}  // namespace corvane
