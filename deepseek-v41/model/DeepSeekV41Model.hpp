// The V4.1 model driver: turns token ids into the logits of a pass's last id over a weight source
// that lends each block's weights for one call. It keeps the per-block constants (modes, attention
// geometries, rotary frequencies); everything that changes with the sequence lives in a
// DeepSeekV41GenerationState. Prefill starts a state, extension and decode feed it further ids;
// every pass runs the embedding, every backbone block (mixing, Engram, attention, experts), the
// final norm and the head. The decode profile and the forward trace are optional observers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "deepseek-arithmetic/CompiledSinkhornCache.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41WeightSource.hpp"
#include "deepseek-v41/model/DeepSeekV41DenseBlock.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/operators/DeepSeekV41ExpertSwitches.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"
#include "deepseek-v41/session/DeepSeekV41GenerationState.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionFormat.hpp"
#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/trace/DeepSeekV41ForwardTrace.hpp"
#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane {

// The result of one pass: the logits of its last id, the greedy choice, the blocks run.
struct DeepSeekV41Step {
    std::vector<float> logits;
    std::int64_t greedyTokenID = 0;
    std::int64_t completedBlocks = 0;
    friend bool operator==(const DeepSeekV41Step&, const DeepSeekV41Step&) = default;
};

class DeepSeekV41Model {
public:
    using EngramIndexFactory = std::function<std::unique_ptr<DeepSeekV41EngramIndexSource>()>;
    using CancellationCheck = std::function<void()>;
    using Progress = std::function<void(std::int64_t completedBlocks, std::int64_t totalBlocks)>;
    // Per Engram block (in engramLayerIDs order), per id of the pass, its row numbers.
    using EngramRows = std::vector<std::vector<std::vector<std::int64_t>>>;

    // Checks the position count and the Engram factory, derives modes, geometries and rotary tables;
    // the first failure is thrown (DeepSeekV41Error).
    DeepSeekV41Model(DeepSeekV41Config config, std::shared_ptr<DeepSeekV41WeightSource> source,
                     EngramIndexFactory makeEngramIndices, std::int64_t positionCount,
                     DeepSeekV41ExpertActivation expertActivation,
                     std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting, DeepSeekV4Diagnostics diagnostics);

    const DeepSeekV41Config& config() const noexcept { return config_; }
    const std::vector<DeepSeekV41AttentionMode>& modes() const noexcept { return modes_; }
    const std::shared_ptr<DeepSeekV41WeightSource>& source() const noexcept { return source_; }
    const std::vector<DeepSeekV41AttentionGeometry>& geometries() const noexcept { return geometries_; }
    const std::vector<DeepSeekV41RotaryTable>& tables() const noexcept { return tables_; }
    // The model's compiled hyper-connection splits, filled at their first use by its passes.
    const CompiledSinkhornCache& compiledSinkhorn() const noexcept { return *compiledSinkhorn_; }
    DeepSeekV41ExpertActivation expertActivation() const noexcept { return expertActivation_; }
    const DeepSeekV4Diagnostics& diagnostics() const noexcept { return diagnostics_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const noexcept { return phaseAccounting_; }
    const EngramIndexFactory& makeEngramIndices() const noexcept { return makeEngramIndices_; }
    std::int64_t positionCount() const noexcept { return positionCount_; }
    // What the session-state reader needs of the model (its configuration by reference: the model
    // outlives the result).
    DeepSeekV41SessionModel sessionModel() const { return {&config_, geometries_, positionCount_, makeEngramIndices_}; }

    // Whether one-id passes run on the one-token step (when nothing observes their intermediates:
    // no trace, profile or finiteness validation); the values are the ordinary forward's.
    bool plannedDecode = true;
    // The run's one-token step, and what each pass it ran cost (in pass order).
    OneTokenStep& step() noexcept { return *step_; }
    const OneTokenStep& step() const noexcept { return *step_; }
    const std::vector<StepTokenCounts>& plannedPassCounts() const noexcept { return plannedPassCounts_; }

    // Set by the owner before passes run; none at construction.
    std::shared_ptr<DeepSeekV41ForwardTrace> trace;
    std::shared_ptr<DeepSeekV41IndexObserver> indexObserver;
    std::shared_ptr<DeepSeekV41DecodeProfileRecorder> profile;

    // A new state fed `tokenIDs` as its first block, in passes of `passTokens` (all at once when
    // absent or larger). A failed pass drops the state.
    std::pair<DeepSeekV41Step, DeepSeekV41GenerationState> prefill(const std::vector<std::int64_t>& tokenIDs,
                                                                   std::int64_t positionLimit,
                                                                   std::optional<std::int64_t> passTokens,
                                                                   const CancellationCheck& checkCancellation = {},
                                                                   const Progress& progress = {});
    // A further block of ids into a prefilled state; a block of two or more ids is recorded.
    DeepSeekV41Step extend(const std::vector<std::int64_t>& tokenIDs, DeepSeekV41GenerationState& state,
                           std::optional<std::int64_t> passTokens, const CancellationCheck& checkCancellation = {},
                           const Progress& progress = {});
    // One id into a prefilled state with a free position.
    DeepSeekV41Step decode(std::int64_t tokenID, DeepSeekV41GenerationState& state,
                           const CancellationCheck& checkCancellation = {}, const Progress& progress = {});
    // One pass of consecutive ids at the state's next position.
    DeepSeekV41Step forwardPass(const std::vector<std::int64_t>& tokenIDs, DeepSeekV41GenerationState& state,
                                const CancellationCheck& checkCancellation = {}, const Progress& progress = {});

    // Refuses the first id outside the vocabulary.
    void validateTokenIDs(std::span<const std::int64_t> tokenIDs) const;
    // The index of the largest logit (the lowest among equals); refuses none and a non-finite one.
    static std::int64_t chooseGreedy(std::span<const float> logits);

    // One block of a pass (the body run inside the source's block scope). `snapshot` is the phase
    // accounting's metrics taken before the block's weights were lent (profile only).
    DeepSeekV41DenseBlock::Result blockStep(const DeepSeekV41BlockWeights& weights,
                                            const std::optional<DeepSeekV4PhaseMetrics>& snapshot, std::int64_t block,
                                            const tensor::array& stream, const tensor::array& preMix,
                                            const DeepSeekV41AttentionCaches& caches,
                                            DeepSeekV41SharedAttentionRuntime& shared, std::int64_t start,
                                            std::optional<std::int64_t> engramOrdinal, const EngramRows& engramRows,
                                            const CancellationCheck& checkCancellation, bool planned = false);

    // The Engram branch of an Engram block: the stream plus each copy's gated value of its rows.
    tensor::array engramBranch(const tensor::array& stream, const std::vector<std::vector<std::int64_t>>& rows,
                               const DeepSeekV41BlockWeights::Engram& weights, std::int64_t block) const;

    // The feed-forward of block `block`: routed experts plus the shared expert, [T, D] in x's dtype.
    tensor::array routedExperts(const tensor::array& x, const CancellationCheck& checkCancellation,
                                const DeepSeekV41BlockWeights& weights, std::int64_t block) const;

private:
    // Whether a pass of `tokens` ids over `stream` runs on the step.
    bool plansPass(std::int64_t tokens, const tensor::array& stream) const;
    // blockStep's one-position body on the step (the Engram hook, when given, ahead of the mix).
    DeepSeekV41DenseBlock::Result plannedBlockStep(const DeepSeekV41BlockWeights& weights, std::int64_t block,
                                                   const tensor::array& stream, const tensor::array& preMix,
                                                   const DeepSeekV41AttentionCaches& caches,
                                                   DeepSeekV41SharedAttentionRuntime& shared, std::int64_t start,
                                                   const DeepSeekV41DenseBlock::Branch& engramHook,
                                                   const CancellationCheck& checkCancellation);
    // The routed experts of one position from their tiles: the weighted sum [1, D] float32.
    tensor::array plannedRoutedSum(const tensor::array& routerLogits, const tensor::array& expertInput,
                                   tensor::Dtype inputType, const DeepSeekV41BlockWeights& weights, std::int64_t block,
                                   const CancellationCheck& checkCancellation);

    void runPasses(const std::vector<std::int64_t>& tokenIDs, std::int64_t passSize, DeepSeekV41GenerationState& state,
                   const CancellationCheck& checkCancellation, const Progress& progress, DeepSeekV41Step& last);
    DeepSeekV41Step runPass(const std::vector<std::int64_t>& tokenIDs, DeepSeekV41GenerationState& state,
                            const CancellationCheck& checkCancellation, const Progress& progress);
    void recordAttentionTrace(std::int64_t block, std::int64_t start, const tensor::array& output,
                              const DeepSeekV41SharedAttentionRuntime& shared) const;
    void mark(DeepSeekV41DecodeProfileRecorder::Phase phase,
              const DeepSeekV41DecodeProfileRecorder::Arrays& arrays = {}) const;

    DeepSeekV41Config config_;
    std::vector<DeepSeekV41AttentionMode> modes_;
    std::shared_ptr<DeepSeekV41WeightSource> source_;
    std::vector<DeepSeekV41AttentionGeometry> geometries_;
    std::vector<DeepSeekV41RotaryTable> tables_;
    DeepSeekV41DenseBlock::HyperGeometry hyperGeometry_;
    DeepSeekV41ExpertActivation expertActivation_;
    DeepSeekV4Diagnostics diagnostics_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    EngramIndexFactory makeEngramIndices_;
    std::int64_t positionCount_;
    std::unique_ptr<OneTokenStep> step_ = std::make_unique<OneTokenStep>();
    // The model's compiled hyper-connection splits, and the cache when the process compiles (else
    // null: the splits run uncompiled).
    std::unique_ptr<CompiledSinkhornCache> compiledSinkhorn_ = std::make_unique<CompiledSinkhornCache>();
    CompiledSinkhornCache* compiledSplits() const { return DeepSeekV4Compile::compiledSplits(*compiledSinkhorn_); }
    std::vector<StepTokenCounts> plannedPassCounts_;
};

}  // namespace corvane
