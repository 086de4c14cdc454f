// One DeepSeek V4 conversation on an admitted model: the prompt through every layer, then one
// token per step, each ending in the whole vocabulary's logits and the greedy token id. The session
// keeps only the layers' caches; a step that fails leaves it invalid for good. Also the stateless
// prefill, and the layer steps every operation runs one layer with: the layer's expert backend
// (the run's residency's, or one built for the step over the model's reads and let go after it)
// registered with the execution control while the layer kind runs. A pass hands the model's reads
// over in the order it needs them: the first layer's dense reads as the pass starts, each next
// layer's while a layer runs, the output head's during the last layer.
//
// Threads: everything here runs on the run's decode thread; other threads reach the work only
// through the execution control (cancel) and the reclaim policy (observe).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "deepseek-v4/session/DeepSeekV4GenerationState.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV4GenerationSession;

struct DeepSeekV4GenerationSessionStart {
    std::vector<float> logits;
    std::int64_t greedyTokenID = 0;
    std::int64_t completedLayers = 0;
    std::shared_ptr<DeepSeekV4GenerationSession> session;
};

class DeepSeekV4GenerationSession {
public:
    enum class Lifecycle { ready, advancing, invalid };
    using Layer = DeepSeekV4ModelArtifact::Layer;
    using LayerState = DeepSeekV4GenerationState::LayerState;

    // The prompt through every layer with caches made for `positionLimit` positions, then the head.
    // A failure creates no session.
    static DeepSeekV4GenerationSessionStart start(const std::vector<std::int64_t>& prompt, std::int64_t positionLimit,
                                                  const DeepSeekV4GenerationInputs& inputs);
    // One token at the next position. Any failure after the lifecycle guard leaves the session
    // invalid and empty; the guard's own refusal changes nothing.
    DeepSeekV4PrefillResult decode(std::int64_t tokenId, const DeepSeekV4GenerationInputs& inputs);
    // Invalid and empty; gives the array library's cache and malloc's free memory back. Never fails.
    void release() noexcept;
    // The prompt through every layer without caches; the last row's logits.
    static DeepSeekV4PrefillResult prefill(const std::vector<std::int64_t>& prompt,
                                           const DeepSeekV4GenerationInputs& inputs);

    // The index of the largest logit, ties to the lowest; DeepSeekV4Error (configuration) for no
    // logits or any that is not finite.
    static std::int64_t pickGreedyToken(const std::vector<float>& logits);

    const std::shared_ptr<DeepSeekV4ModelArtifact>& artifact() const { return state_.artifact; }
    std::size_t layerStateCount() const { return state_.layerStates.size(); }
    bool isReady() const { return lifecycle_ == Lifecycle::ready; }
    Lifecycle lifecycle() const { return lifecycle_; }
    std::int64_t nextPosition() const { return state_.nextPosition; }
    std::int64_t positionLimit() const { return state_.positionLimit; }
    // The session's one-token step (its plans and arena), which every planned decode runs on.
    const OneTokenStep& step() const { return *step_; }
    // What the step's arena may grow to for a model: its stages' intermediates, the float32 operand
    // made of the router or of a hyper-connection function (the larger) and thirty-two float32 rows
    // of the widest of the hyper-connection stream (multiplicity x hidden) and the shared expert's
    // width. Saturates rather than overflows.
    static std::uint64_t stepArenaBound(const DeepSeekV4Config& config);

    // The layer steps. Each checks cancellation, takes the layer's backend, registers it with the
    // control, runs the layer kind, submits its output and checks cancellation again; it never
    // leaves its backend active nor a per-layer backend running, and a failure once the kind has
    // started reclaims at the boundary first.
    static std::pair<tensor::array, LayerState> decodeLayer(const Layer& layer, const tensor::array& hidden,
                                                            const LayerState& state, std::int64_t tokenId,
                                                            std::int64_t position,
                                                            const DeepSeekV4GenerationInputs& inputs);
    static std::pair<tensor::array, LayerState> prefillLayer(const Layer& layer, const tensor::array& hidden,
                                                             const std::vector<std::int64_t>& tokenIds,
                                                             std::int64_t positionLimit,
                                                             const DeepSeekV4GenerationInputs& inputs);
    // The stateless step.
    static tensor::array forwardLayer(const Layer& layer, const tensor::array& hidden,
                                      const std::vector<std::int64_t>& tokenIds,
                                      const DeepSeekV4GenerationInputs& inputs);

    DeepSeekV4GenerationSession(const DeepSeekV4GenerationSession&) = delete;
    DeepSeekV4GenerationSession& operator=(const DeepSeekV4GenerationSession&) = delete;

private:
    DeepSeekV4GenerationSession(DeepSeekV4GenerationState state);
    // Empties the caches, clears the array cache, relieves malloc, becomes invalid.
    void invalidate() noexcept;

    // The admitted model, one cache per layer, the next position and the run's position limit.
    DeepSeekV4GenerationState state_;
    Lifecycle lifecycle_ = Lifecycle::invalid;
    std::unique_ptr<OneTokenStep> step_ = std::make_unique<OneTokenStep>();
};

}  // namespace corvane
