// A Qwen4 model over an opened container: construction checks the geometry, takes the run's read
// pipeline (or makes one of its own), makes the routed-expert store, derives the per-layer
// tensor-name lists, reads whatever the residency pins (copied out of the pipeline's arena) and
// sets up the weight stream for the rest; the binding of streamed weights and the feed-forward
// block run over what it holds. Every weight byte it reads comes through the pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "experts/step/OneTokenStep.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "qwen4/model/Qwen4FeedForward.hpp"
#include "qwen4/model/Qwen4LayerWeights.hpp"
#include "qwen4/model/Qwen4ModelOptions.hpp"
#include "qwen4/model/Qwen4RoutedStep.hpp"
#include "qwen4/model/Qwen4Step.hpp"
#include "qwen4/operators/Qwen4NGramHasher.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "qwen4/profile/Qwen4DecodeProfile.hpp"
#include "qwen4/state/Qwen4ModelState.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"
#include "qwen4/store/Qwen4ExpertTiles.hpp"
#include "qwen4/stream/Qwen4WeightStream.hpp"

namespace corvane {

// Where a pass's layers spent their time: all of it, and from each layer's feed-forward block (the
// router, the routed experts' reads and products, the shared expert) to the layer's evaluation.
struct Qwen4PassTimes {
    double layerSeconds = 0;
    double expertPhaseSeconds = 0;
    std::int64_t layers = 0;
    friend bool operator==(const Qwen4PassTimes&, const Qwen4PassTimes&) = default;
};

class Qwen4Model {
public:
    struct ResidentBytes {
        std::int64_t layerDense = 0;
        std::int64_t finalMixer = 0;
        std::int64_t head = 0;
        std::int64_t experts = 0;
        // Throws Qwen4Error (configuration) past 64 bits.
        std::int64_t total() const;
    };

    // Builds the model; throws the first failure of construction (nothing built survives), among
    // them Qwen4Error (configuration) for a given pipeline whose arena holds less than a pass does.
    Qwen4Model(std::shared_ptr<const Qwen4Container> container, Qwen4ModelOptions options);
    ~Qwen4Model();
    Qwen4Model(const Qwen4Model&) = delete;
    Qwen4Model& operator=(const Qwen4Model&) = delete;

    const Qwen4Container& container() const { return *container_; }
    const Qwen4Config& config() const { return container_->config(); }
    const Qwen4ModelOptions& options() const { return options_; }
    const Qwen4ExpertStore& experts() const { return *experts_; }
    const Qwen4LayerPlan& plan() const { return plan_; }
    const Qwen4GatedDeltaNet::Geometry& gatedDeltaNetGeometry() const { return binder_->gatedDeltaNetGeometry(); }
    const Qwen4SparseAttentionGeometry& attentionGeometry() const { return binder_->attentionGeometry(); }
    const Qwen4NGramHasher& hasher() const { return *hasher_; }
    const std::vector<std::vector<std::string>>& layerTensorNames() const { return binder_->layerTensorNames(); }
    const std::vector<std::string>& finalMixerTensorNames() const { return binder_->finalMixerTensorNames(); }
    const std::optional<std::vector<Qwen4LayerWeights>>& pinnedLayers() const { return pinnedLayers_; }
    const std::optional<Qwen4GatedResidual::Weights>& pinnedFinalMixer() const { return pinnedFinalMixer_; }
    const std::optional<std::vector<AffineWeights>>& pinnedHead() const { return pinnedHead_; }
    std::int64_t finalMixerBytes() const { return finalMixerBytes_; }

    // Binds a layer's or the final mixer's weights from named arrays, reading them from the
    // container when none are given.
    Qwen4LayerWeights layerWeights(std::int64_t index, const Qwen4LayerSpec& layer,
                                   std::optional<Qwen4NamedArrays> arrays = std::nullopt) const;
    Qwen4GatedResidual::Weights finalMixerWeights(std::optional<Qwen4NamedArrays> arrays = std::nullopt);

    // Layer `layer`'s feed-forward block over x [positions, hidden].
    Qwen4FeedForwardOutput feedForward(const tensor::array& x, const Qwen4LayerWeights& weights, std::int64_t layer);

    // The run's one-token step (made anew for each run's pipeline): its plans, its routed half
    // and its per-token counts.
    OneTokenStep& step() { return *step_; }
    const OneTokenStep& step() const { return *step_; }
    // What each decode pass cost the step, in order, since the run began.
    const std::vector<StepTokenCounts>& stepCounts() const { return stepCounts_; }

    ResidentBytes residentBytes() const;

    // A fresh state for this model: position 0, empty caches, no checkpoints.
    Qwen4ModelState makeState() const;
    // One pass over consecutive positions. Refuses (Qwen4Error operatorInput, the state unchanged)
    // a pass past the maximum positions, a state made by another model, a token outside the
    // vocabulary and a logit that is not finite; any failure leaves the state as it was.
    Qwen4Step pass(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state);
    // One position.
    Qwen4Step decode(std::int64_t token, Qwen4ModelState& state);
    // The tokens in passes of `passTokens` (absent: one pass), the last one alone when asked; the
    // merged step. Passes before a failed one stay committed.
    Qwen4Step prefill(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state,
                      std::optional<std::int64_t> passTokens = std::nullopt, bool lastTokenAlone = false);

    // Hears every layer's streams [positions, S*D] after its feed-forward update (tests).
    using LayerObserver = std::function<void(std::int64_t layer, const tensor::array& streams)>;
    void setLayerObserver(LayerObserver observer) { layerObserver_ = std::move(observer); }

    // (Re)builds the stream cycle for a read-ahead bound and a head-window width; a refusal leaves
    // the schedule in force. The runner may call it on a built model; a pipeline of the model's own
    // is made anew for it.
    void headWindows(std::uint64_t readAheadBytes, std::int64_t headWindowTiles);
    // Lets the read pipeline go (a run's, before the next run makes its own, so two arenas are never
    // held at once); the model reads nothing until it is given another.
    void releaseReadPipeline();
    // Reads through `pipeline` from now on (a new run's) under `schedule`. Throws Qwen4Error
    // (configuration), changing nothing, when its arena holds less than a pass does, and the
    // cycle's refusals.
    void useReadPipeline(std::shared_ptr<ReadPipeline> pipeline, const Qwen4StreamSchedule& schedule);
    // Absent while released.
    std::shared_ptr<ReadPipeline> readPipeline() const { return reads_ ? reads_->pipeline() : nullptr; }
    // The arena bytes a pass holds at once, read-ahead aside, under these options.
    static std::uint64_t readArenaHeldBytes(const Qwen4Container& container, const Qwen4ModelOptions& options);
    const Qwen4StreamSchedule& streamSchedule() const { return stream_->schedule(); }
    Qwen4WeightStream& stream() { return *stream_; }
    const Qwen4WeightStream& stream() const { return *stream_; }

    Qwen4DecodeProfile* profile() const { return profile_.get(); }
    // The last finished pass's layer times.
    const Qwen4PassTimes& lastPassTimes() const { return lastPassTimes_; }
    // Absent without a profile; with the pipeline's counters since the first decode token.
    std::optional<Qwen4DecodeProfile::Summary> profileSummary() const;

private:
    struct PLEOutput {
        tensor::array streams;  // with the layer's embedding added
        Qwen4NGramContext context;
        std::optional<tensor::array> convolution;
        tensor::array window;
    };
    // The per-layer embedding of one layer from the n-gram rows read for the pass's tokens and the
    // running convolution state, added to the streams (a recorded stage `onStep` once a state is
    // carried); the rows' reads are counted in the container's read counter.
    PLEOutput applyPLE(const tensor::array& streams, Qwen4NGramRead& rows, std::int64_t priority,
                       const Qwen4PLE::Weights& weights, Qwen4NGramContext context,
                       std::optional<tensor::array> convolution, bool onStep);
    // What the stream's cycle is built from: the name lists, the head and the pins.
    Qwen4StreamCycle::Sources streamSources() const;
    // A sparse-attention layer's half for one position after its mix: the projections and the
    // output with the streams' update are recorded stages, the cache's append and the attention
    // over it between them. Updates `streams` and `cache`; the position's selection row.
    Qwen4SparseAttention::Row oneTokenAttention(tensor::array& streams, const Qwen4GatedResidual::Output& mix,
                                                const Qwen4SparseAttentionWeights& weights,
                                                Qwen4SparseAttentionCache& cache);
    // The logits of one row through the pinned head or the stream's head windows of the pass.
    tensor::array headLogits(const tensor::array& row, std::int64_t pass);

    std::shared_ptr<const Qwen4Container> container_;
    Qwen4ModelOptions options_;
    Qwen4LayerPlan plan_;
    std::optional<Qwen4WeightBinder> binder_;
    std::optional<Qwen4NGramHasher> hasher_;
    std::unique_ptr<Qwen4DecodeProfile> profile_;
    std::optional<ReadPipelineCounters> countersAtFirstToken_;
    std::shared_ptr<Qwen4WeightReads> reads_;
    bool ownsPipeline_ = false;
    std::int64_t passes_ = 0;  // passes begun, for the read priorities
    std::int64_t expertPriority_ = 0;
    Qwen4PassTimes lastPassTimes_;  // the priority of the layer's expert reads, set by the pass
    std::shared_ptr<const std::vector<std::vector<std::string>>> layerNames_;
    std::shared_ptr<const std::vector<std::string>> finalMixerNames_;
    std::unique_ptr<Qwen4WeightStream> stream_;
    LayerObserver layerObserver_;
    std::shared_ptr<Qwen4ExpertStore> experts_;
    std::unique_ptr<Qwen4ExpertTiles> tiles_;
    std::unique_ptr<OneTokenStep> step_ = std::make_unique<OneTokenStep>();
    Qwen4RoutedStep routedHalf_;
    std::vector<StepTokenCounts> stepCounts_;
    std::optional<std::vector<Qwen4LayerWeights>> pinnedLayers_;
    std::optional<Qwen4GatedResidual::Weights> pinnedFinalMixer_;
    std::optional<std::vector<AffineWeights>> pinnedHead_;
    std::int64_t finalMixerBytes_ = 0;
};

}  // namespace corvane
