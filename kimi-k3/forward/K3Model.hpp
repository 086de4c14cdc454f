// The Kimi K3 network over a block of token ids and a generation state: embedding rows, every
// layer (KDA or MLA attention half, then dense or mixture-of-experts feed-forward half) joined by
// block attention residuals, the final mix and norm, and the output head read in row chunks, ending
// in the last position's float32 logits and greedy id. Prefill and decode are the same call. Weights
// come half a layer at a time from a K3WeightSource and are released right after use; routed experts
// come from routed-expert tiles. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "experts/step/ExpertTiles.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "experts/step/RoutedExpertStep.hpp"
#include "kimi-k3/forward/K3ActivationSink.hpp"
#include "kimi-k3/forward/TinyK3Capture.hpp"
#include "kimi-k3/forward/TinyK3State.hpp"
#include "kimi-k3/model/K3WeightSource.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "runners/memory/RunMemoryRelief.hpp"

namespace corvane {

class K3Model {
public:
    // Checks the configuration's geometry (TinyK3Error). Source and backend must outlive the model.
    K3Model(TinyK3Config config, K3WeightSource& source, RoutedExpertTiles& expertBackend);

    TinyK3Config config;
    K3WeightSource& source;
    RoutedExpertTiles& expertBackend;
    std::int64_t logitChunkRows = 16384;
    // Output-head rows multiplied together, at fixed offsets whatever the chunk size.
    static constexpr std::int64_t logitBlockRows = 256;
    bool captureDiagnosticTensors = true;
    bool useExpandedMLAReferenceForTesting = false;
    // Per layer of the last forward (as far as it got when it failed).
    std::vector<double> lastLayerSeconds;
    std::vector<double> lastLayerReclaimSeconds;
    std::vector<double> lastLayerAttentionBarrierSeconds;
    std::function<void()> layerBoundaryMemoryReclaimer = relieveRunMemory;
    K3ActivationSink* activationSink = nullptr;  // not owned; none when null
    // One-position forwards run as the run's one-token step: each layer half recorded once and
    // replayed after, the routed halves from the expert tiles in place. Used when no
    // diagnostic tensors are captured and no sink wants the layer; the values are the same.
    bool planSteps = false;
    // Bytes a forward of several positions (a prefill) lets its routed products keep of their
    // kernel tasks' blocks from product to product and layer to layer, given back when the forward
    // ends (0: each product gives its own back). A forward of one position keeps none.
    std::uint64_t prefillTaskBlockBytes = 0;
    // The most bytes the prefill's routed products keep of their prepared input rows from layer to
    // layer, given back when the forward ends (0: each layer gives its own back).
    std::uint64_t prefillPreparedRowBytes = 0;
    // The run's step: its arena and what each token cost.
    OneTokenStep& step() { return step_; }
    std::function<void(std::int64_t layer, double seconds)> onLayerCompleted;

    TinyK3Capture forward(const std::vector<std::int64_t>& ids, TinyK3State& state);
    // The output head over hidden rows [R, h], read chunk by chunk: R values per head row for each
    // block of logitBlockRows rows, row-major within the block (for one hidden row, the V logits).
    std::vector<float> logits(const tensor::array& hidden);

    // The first index whose value is above every earlier one, starting from -infinity (NaN never
    // wins); throws TinyK3Error (configuration) when no value is above -infinity.
    static std::int64_t greedyChoice(const std::vector<float>& logits);

private:
    struct LayerTimes {
        double layerSeconds = 0;
        double barrierSeconds = 0;
    };
    struct Stream;
    LayerTimes forwardLayer(std::int64_t layer, Stream& stream, TinyK3State& state, TinyK3Capture& capture);

    LayerTimes forwardLayerPlanned(std::int64_t layer, Stream& stream, TinyK3State& state, TinyK3Capture& capture);

    // The routed halves of the mixture-of-experts layers, from the expert tiles in place.
    RoutedExpertStep routedExperts_;
    OneTokenStep step_;
    std::vector<float> weightedSum_;       // the routed half's output of a planned layer
    std::vector<float> attendedLatents_;   // a planned MLA layer's attended latents [n, r]
    std::vector<float> attentionScratch_;  // the scores of a planned MLA layer's attention
};

}  // namespace corvane
