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

struct Geometry : v4layers::LayerGeometryFields {
    RoutingKind routingKind = RoutingKind::learned;
    DeepSeekV4CompressedAttention::Geometry attention;

    // One layer of the model with the routing kind asked for; throws DeepSeekV4Error.
    static Geometry make(const DeepSeekV4Config& configuration, std::int64_t layer, RoutingKind routingKind);
    // The eight derived widths, overflow-checked; throws DeepSeekV4Error (configuration).
    Widths weightElementCounts() const;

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
