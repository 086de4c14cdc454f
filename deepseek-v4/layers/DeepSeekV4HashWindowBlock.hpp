// The sliding-window DeepSeek V4 layer with token-hash routing: attention over a window of recent
// tokens with one shared key/value head, then the mixture-of-experts feed-forward whose experts
// come from a token-to-expert table. Its geometry, plain tensors, decode state with its window
// cache, checks, and the prefill and decode cores over plain tensors and projections however they
// were bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "deepseek-v4/layers/ArtifactExecutionIdentity.hpp"
#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/layers/LayerCompute.hpp"
#include "deepseek-v4/layers/LayerKindRecords.hpp"
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4Rotary.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

struct Widths {
    std::int64_t queryWidth = 0;
    std::int64_t groupInputWidth = 0;
    std::int64_t groupedRank = 0;
    std::int64_t flatResidualWidth = 0;
    std::int64_t mixWidth = 0;
};

struct Geometry : v4layers::LayerGeometryFields {
    std::int64_t attentionHeads = 0;
    std::int64_t headDimension = 0;
    std::int64_t ropeDimension = 0;
    std::int64_t slidingWindow = 0;
    std::int64_t maximumPositionCount = 0;
    DeepSeekV4RotaryParameters rotary;

    // One layer of the model; throws DeepSeekV4Error.
    static Geometry make(const DeepSeekV4Config& configuration, std::int64_t layer);
    // The record from its field values, each group checked; throws DeepSeekV4Error.
    static Geometry fromFields(const Geometry& fields);
    Widths weightElementCounts() const;

    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The tensors used as they are.
using PlainWeights = v4layers::LayerPlainTensors;

// queryA, queryB, keyValue and the shared expert take [rows, in]; attentionOutput takes [T, h, D].
struct Projections {
    using Operation = std::function<tensor::array(const tensor::array&)>;
    Operation queryA, queryB, keyValue, attentionOutput, sharedGate, sharedDown, sharedUp;
};

struct State {
    std::int64_t nextPosition = 0;
    std::int64_t positionLimit = 0;
    Geometry geometry;
    std::optional<ArtifactExecutionIdentity> artifactIdentity;
    tensor::array windowKeyValues = tensor::array(0.0f);  // [W, D], position p in slot p mod W

    std::int64_t windowSize() const { return windowKeyValues.ndim() > 0 ? windowKeyValues.shape(0) : 0; }
};

using PrefillResult = v4layers::LayerPrefillResult<State>;

struct DecodeResult {
    tensor::array residual = tensor::array(0.0f);
    DeepSeekV4Router::Selection routing;
    std::vector<std::int64_t> attentionIndices;
    State state;
};

using CancellationCheck = std::function<void()>;

void checkResidual(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds, const Geometry& geometry);
void checkDecodePosition(const tensor::array& residual, std::int64_t position, const State& state,
                         const Geometry& geometry, const std::optional<ArtifactExecutionIdentity>& identity);

// The cores, over plain weights and projections however they were bound.
PrefillResult prefill(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                      const DeepSeekV4TokenExpertMap& map, const PlainWeights& plain, const Projections& projections,
                      const Geometry& geometry, RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                      const std::optional<ArtifactExecutionIdentity>& identity,
                      const CancellationCheck& checkCancellation, DeepSeekV4PhaseAccounting* phaseAccounting,
                      bool validateFiniteness, const DeepSeekV4LayerCompute& compute = {});
DecodeResult decode(const tensor::array& residual, std::int64_t tokenId, const DeepSeekV4TokenExpertMap& map,
                    const PlainWeights& plain, const Projections& projections, const Geometry& geometry,
                    RoutedExpertTiles& experts, std::int64_t position, const State& state,
                    const std::optional<ArtifactExecutionIdentity>& identity,
                    const CancellationCheck& checkCancellation, DeepSeekV4PhaseAccounting* phaseAccounting,
                    bool validateFiniteness, const DeepSeekV4LayerCompute& compute = {});

}  // namespace corvane::DeepSeekV4HashWindowBlock
