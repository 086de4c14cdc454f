// Shape checks a weight source makes when it binds a layer half, so that the operators (which
// check nothing) never see a query width that does not split into heads, a key-value expansion
// that disagrees with the query's head count, or convolution taps of the wrong size.
#pragma once

#include <cstdint>

#include "kimi-k3/model/K3LayerWeights.hpp"
#include "model-config/k3/TinyK3Config.hpp"

namespace corvane {

// Throws TinyK3Error (shapeMismatch) for tensor "layers.<layer>.<record>.<field>": qBProj rows not a
// positive multiple of F+G (expected: the nearest positive multiple below), kvBProj rows not
// n·(F+Dv), or KDA taps not [H·D, K]. The feed-forward half has nothing the operators cannot take.
void checkLayerShapes(const TinyK3AttentionWeights& attention, const TinyK3Config& config, std::int64_t layer);
void checkLayerShapes(const TinyK3LayerWeights& weights, const TinyK3Config& config, std::int64_t layer);

}  // namespace corvane
