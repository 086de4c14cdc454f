// The ratio-4 compressed DeepSeek V4 layer: attention over a window cache and a cache compressed
// four to one whose rows a lightning indexer chooses, then the mixture-of-experts feed-forward.
// Its geometry (checked when built), the decode state with the binding it was made over and the
// checks every entry point runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "deepseek-v4/layers/ArtifactExecutionIdentity.hpp"
#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/layers/LayerKindRecords.hpp"
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4CompressedAttention.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

namespace DeepSeekV4CompressedIndexedBlock {

enum class RoutingKind { tokenHash, learned };

struct Widths {
    std::int64_t queryWidth = 0;
    std::int64_t indexWidth = 0;
    std::int64_t compressorWidth = 0;
    std::int64_t indexCompressorWidth = 0;
    std::int64_t groupInputWidth = 0;
    std::int64_t groupedRank = 0;
    std::int64_t flatResidualWidth = 0;
    std::int64_t mixWidth = 0;
};

struct Geometry {
    std::int64_t layer = 0;
    RoutingKind routingKind = RoutingKind::learned;
    std::int64_t hiddenSize = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t hyperConnectionSinkhornIterations = 0;
    float hyperConnectionEpsilon = 0;
    float rmsNormEpsilon = 0;
    std::int64_t queryRank = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputRank = 0;
    DeepSeekV4CompressedAttention::Geometry attention;
    std::int64_t expertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t sharedIntermediateSize = 0;
    bool normalizeRoutingWeights = false;
    float routingScale = 0;
    float swiGLULimit = 0;

    // One layer of the model with the routing kind asked for; throws DeepSeekV4Error.
    static Geometry make(const DeepSeekV4Config& configuration, std::int64_t layer, RoutingKind routingKind);
    // The eight derived widths, overflow-checked; throws DeepSeekV4Error (configuration).
    Widths weightElementCounts() const;
    // The feed-forward's geometry, field by field.
    DeepSeekV4MoEFFN::Geometry feedForward() const;

    friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The layer's thirteen projection operations, each [rows, in] → [rows, out].
struct Projections {
    using Operation = std::function<tensor::array(const tensor::array&)>;
    Operation queryA, queryB, windowKeyValue, compressorValue, compressorGate, indexQuery, indexHeadWeight;
    Operation indexCompressorValue, indexCompressorGate, attentionOutput, sharedGate, sharedDown, sharedUp;
};

struct State {
    DeepSeekV4CompressedAttention::State attention;
    Geometry geometry;
    std::optional<ArtifactExecutionIdentity> artifactIdentity;
};

using PrefillResult = v4layers::LayerPrefillResult<State>;
using DecodeResult = v4layers::LayerDecodeResult<State>;

using CancellationCheck = std::function<void()>;

// The checks every entry point runs; each throws DeepSeekV4Error and changes nothing.
tensor::Dtype checkResidual(const tensor::array& residual, const Geometry& geometry);
void checkDecodeState(const tensor::array& residual, std::int64_t position, const State& state,
                      const Geometry& geometry, const std::optional<ArtifactExecutionIdentity>& identity);
void checkPositionLimit(std::int64_t promptTokens, std::optional<std::int64_t> positionLimit,
                        std::int64_t maximumPositionCount);

}  // namespace DeepSeekV4CompressedIndexedBlock

}  // namespace corvane
