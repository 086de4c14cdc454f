// The ratio-128 DeepSeek V4 layer: causal compressed attention (a window plus one compressed row
// per 128 positions, with sinks), then the mixture-of-experts feed-forward with learned routing.
// Its geometry (checked when built), decode state and checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "deepseek-v4/layers/ArtifactExecutionIdentity.hpp"
#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/layers/LayerKindRecords.hpp"
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4CausalCompressedAttention.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

struct Widths {
    std::int64_t queryWidth = 0;
    std::int64_t headDimension = 0;
    std::int64_t groupInputWidth = 0;
    std::int64_t groupedRank = 0;
    std::int64_t flatResidualWidth = 0;
    std::int64_t mixWidth = 0;
};

struct Geometry : v4layers::LayerGeometryFields {
    DeepSeekV4CausalCompressedAttention::Geometry attention;

    // One layer of the model; throws DeepSeekV4Error.
    static Geometry make(const DeepSeekV4Config& configuration, std::int64_t layer);
    // The field rules alone on a ready record.
    static Geometry fromFields(const Geometry& fields);
    Widths weightElementCounts() const;

    friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct State {
    DeepSeekV4CausalCompressedAttention::State attention;
    Geometry geometry;
    std::optional<ArtifactExecutionIdentity> artifactIdentity;
};

using PrefillResult = v4layers::LayerPrefillResult<State>;
using DecodeResult = v4layers::LayerDecodeResult<State>;

using CancellationCheck = std::function<void()>;

void checkResidual(const tensor::array& residual, const Geometry& geometry);
void checkDecodeState(const tensor::array& residual, std::int64_t position, const State& state,
                      const Geometry& geometry, const std::optional<ArtifactExecutionIdentity>& identity);

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
