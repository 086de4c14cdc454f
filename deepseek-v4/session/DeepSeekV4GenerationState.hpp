// What a DeepSeek V4 generation carries from one step to the next, as a value: the admitted model
// it belongs to, one cache per main layer (of that layer's kind), the next position and the run's
// position limit; the inputs every generation operation takes; and the results of a step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"
#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

// Everything a generation operation takes besides its own arguments. The landed tiles computed in
// one dispatch at most serve only the layers' own backends (when no residency is installed); the
// row window goes to the
// output head unchanged (absent: the global unit's own maximum); `progress` hears (completed
// layers, total layers) after every layer; `passStarted` is called once a pass's order began and
// its first layer's reads were submitted, before its embedding is read (a run reads the token-hash
// layers' experts ahead there), and `layerStarted` with a layer's index as the layer begins, once
// the next layer's dense reads were submitted (a run moves that read-ahead on there). A session's decode runs on its one-token step unless
// `plannedDecode` is off (the ordinary graph, the same values); `step` is how it hands the step to
// the layers (set by the session).
struct DeepSeekV4GenerationInputs {
    std::shared_ptr<DeepSeekV4ModelArtifact> artifact;
    std::shared_ptr<DeepSeekV4ExecutionControl> control;
    std::int64_t stepTilesPerDispatch = 1;
    tensor::StreamOrDevice stream;
    std::optional<std::int64_t> logitRowWindow;
    std::function<void(std::int64_t completed, std::int64_t total)> progress;
    std::function<void()> passStarted;
    std::function<void(std::int64_t layer)> layerStarted;
    bool plannedDecode = true;
    OneTokenStep* step = nullptr;
};

struct DeepSeekV4GenerationResult;

struct DeepSeekV4GenerationState {
    // One layer's cache; the alternative's index is the plan case it belongs to (hash window,
    // ratio-4 indexed, ratio-128 learned).
    struct LayerState {
        std::variant<DeepSeekV4HashWindowBlock::State, DeepSeekV4CompressedIndexedBlock::State,
                     DeepSeekV4CompressedLearnedBlock::State>
            value;

        std::size_t kind() const { return value.index(); }
        std::int64_t nextPosition() const;
        std::int64_t positionLimit() const;
    };

    std::shared_ptr<DeepSeekV4ModelArtifact> artifact;
    std::vector<LayerState> layerStates;
    std::int64_t nextPosition = 0;
    std::int64_t positionLimit = 0;

    // Runs the prompt through every layer, building their caches, then the output head.
    static DeepSeekV4GenerationResult start(const std::vector<std::int64_t>& prompt, std::int64_t positionLimit,
                                            const DeepSeekV4GenerationInputs& inputs);
    // One token after `state`, into a new state; `state` is left as it was whatever happens.
    static DeepSeekV4GenerationResult decode(std::int64_t tokenId, const DeepSeekV4GenerationState& state,
                                             const DeepSeekV4GenerationInputs& inputs);
    // The state against `artifact`: object identity, limits, one cache per layer of its kind.
    void validate(const DeepSeekV4ModelArtifact& artifact) const;
};

// The output of the prompt's last row or of one decoded token.
struct DeepSeekV4PrefillResult {
    std::vector<float> logits;
    std::int64_t greedyTokenID = 0;
    std::int64_t completedLayers = 0;
    // What a decode on the one-token step cost it (absent for a prompt or an ordinary decode).
    std::optional<StepTokenCounts> step;
};

struct DeepSeekV4GenerationResult {
    std::vector<float> logits;
    std::int64_t greedyTokenID = 0;
    std::int64_t completedLayers = 0;
    DeepSeekV4GenerationState state;
};

}  // namespace corvane
