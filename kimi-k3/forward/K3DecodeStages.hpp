// K3's layer halves as stages of the run's one-token step: the same operators as the model's
// ordinary forward (so the same values), taking every weight and state array as a stage input, so
// that each stage is recorded once and replayed at every later token. Between the stages the host
// decides: routing, and the routed half from the expert tiles. A position at a time (T = 1).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "experts/step/OneTokenStep.hpp"
#include "kimi-k3/model/K3LayerWeights.hpp"
#include "kimi-k3/operators/K3KDA.hpp"
#include "kimi-k3/operators/K3MLA.hpp"
#include "kimi-k3/operators/K3Router.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::K3DecodeStages {

// The residual stream entering a layer half.
struct Residual {
    tensor::array hidden;                 // [1, h]
    std::optional<tensor::array> blocks;  // [1, N, h], completed block sums
};

// The attention half of a KDA layer: the mix in front (when blocks exist), the block boundary, the
// input norm, Kimi delta attention over the carried state, and the join with the open block.
struct KDAHalf {
    tensor::array joined;                 // [1, h]
    std::optional<tensor::array> blocks;  // after the boundary
    K3KDA::State state;
};
KDAHalf kdaHalf(OneTokenStep& step, std::int64_t layer, const Residual& in, const TinyK3AttentionWeights& weights,
                const std::optional<K3KDA::State>& previous, const TinyK3Config& config);

// The attention half of an MLA layer up to its cache: the mix, the block boundary, the input norm,
// the projections of this position and the absorbed queries. The attention over the growing cache
// runs between this and mlaTail over the cache rows in place (K3LatentCache::attend).
struct MLAHead {
    std::optional<tensor::array> partial;  // the open block the output joins (none after a boundary)
    tensor::array x;                       // [1, h], the normalised input
    tensor::array queries;                 // [n, 1, r + G], K3MLA::absorbedQueries
    tensor::array latent;                  // [1, r], this position's normalised latent
    tensor::array sharedKey;               // [1, G]
    std::optional<tensor::array> blocks;   // after the boundary
};
MLAHead mlaHead(OneTokenStep& step, std::int64_t layer, const Residual& in, const TinyK3AttentionWeights& weights,
                const TinyK3Config& config);

// The attended latents [n, 1, r] projected to values, the gated output projection, joined with the
// open block: [1, h].
tensor::array mlaTail(OneTokenStep& step, const MLAHead& head, const tensor::array& attendedLatents,
                      const TinyK3AttentionWeights& weights, const TinyK3Config& config);

// The feed-forward half of a MoE layer up to routing: the mix, the post-attention norm, the router
// logits and scores, the routed input and the shared expert.
struct MoEHead {
    tensor::array logits;           // [1, E]
    tensor::array scores;           // [1, E] sigmoid
    tensor::array scoresForChoice;  // [1, E] plus the bias
    tensor::array latent;           // [1, L]
    tensor::array shared;           // [1, h]
};
MoEHead moeHead(OneTokenStep& step, const tensor::array& joined, const std::optional<tensor::array>& blocks,
                const TinyK3FeedForwardWeights& weights, const TinyK3Config& config);

// The rest of a MoE layer: the routed norm and up projection of the weighted expert sum, the shared
// expert added, and the residual: [1, h].
tensor::array moeTail(OneTokenStep& step, const tensor::array& joined, const tensor::array& weighted,
                      const tensor::array& shared, const TinyK3FeedForwardWeights& weights, const TinyK3Config& config);

// The whole feed-forward half of a dense layer: [1, h].
tensor::array denseHalf(OneTokenStep& step, const tensor::array& joined, const std::optional<tensor::array>& blocks,
                        const TinyK3FeedForwardWeights& weights, const TinyK3Config& config);

}  // namespace corvane::K3DecodeStages
