// Multi-head latent attention of the K3 full-attention layers. The cache keeps, per position, only
// the normalised key-value latent (r values) and the shared key (G values); decode steps with a
// cache attend through the absorbed form, which never expands the cache into per-head keys and
// values. No positional rotation is applied. The step builds the lazy graph and checks nothing.
#pragma once

#include <optional>

#include "kimi-k3/model/K3LayerWeights.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::K3MLA {

struct State {
    tensor::array normalizedLatents;  // [S, r]
    tensor::array sharedKeys;         // [S, G]
};

struct Trace {
    tensor::array qLora;              // [T, qr]
    tensor::array qLoraNorm;          // [T, qr]
    tensor::array qStates;            // [T, n·(F+G)]
    tensor::array kvLoraWithRope;     // [T, r+G]
    tensor::array kvLoraNorm;         // [T, r], this step's positions
    tensor::array kvStates;           // [T, n·(F+Dv)], this step's latents expanded
    tensor::array queryStates;        // [n, T, F+G]
    tensor::array keyStates;          // [n, S, F+G]
    tensor::array valueStates;        // [n, S, Dv]
    tensor::array attentionScores;    // [n, T, S] scaled and masked, before the softmax
    tensor::array attentionProbs;     // [n, T, S]
    tensor::array attentionOutput;    // [T, n·Dv]
    tensor::array outputGateSigmoid;  // [T, n·Dv]
    tensor::array output;             // [T, h]
};

struct Result {
    tensor::array output;  // [T, h]
    State state;
    std::optional<Trace> trace;
};

// x [T, h] after S0 cached positions (none on a first step). The expanded path (per-head keys and
// values) runs without a cache or when expandedReference is set; otherwise the absorbed path.
Result forward(const tensor::array& x, const Weights& weights, const TinyK3Config& config,
               const std::optional<tensor::array>& cachedLatents, const std::optional<tensor::array>& cachedSharedKeys,
               bool expandedReference, bool trace);
// The same with both flags set: the trace is always present.
Result forwardWithTrace(const tensor::array& x, const Weights& weights, const TinyK3Config& config,
                        const std::optional<tensor::array>& cachedLatents,
                        const std::optional<tensor::array>& cachedSharedKeys);

// The absorbed path in the parts a one-position step runs apart. project: the queries' no-rotation
// and rotation parts [n, T, F] and [n, T, G], this step's normalised latents [T, r] and shared keys
// [T, G]. output: the gated output projection [T, h]. Between them the step attends over its cache
// rows in place (absorbedQueries, latentValues and absorbedScale below).
struct Projections {
    tensor::array qNope;
    tensor::array qRope;
    tensor::array kvLoraNorm;
    tensor::array sharedKey;
};
Projections project(const tensor::array& x, const Weights& weights, const TinyK3Config& config);
tensor::array output(const tensor::array& x, const tensor::array& attended, const Weights& weights,
                     const TinyK3Config& config);

// The absorbed attention in the form a one-position step runs over its cache rows in place.
// absorbedQueries: [n, T, r + G], the no-rotation queries through the key half of kvBProj (as
// forward's absorbed path multiplies them) followed by the rotation queries. latentValues: attended
// latents [n, T, r] projected to values [n, T, Dv] through the value half, as forward's absorbed
// path does.
// absorbedScale: the scale of the summed scores.
tensor::array absorbedQueries(const Projections& projections, const tensor::array& kvBProj, const TinyK3Config& config);
tensor::array latentValues(const tensor::array& attendedLatents, const tensor::array& kvBProj,
                           const TinyK3Config& config);
float absorbedScale(const TinyK3Config& config);

// None for fewer than two queries; else float32 [1, q, s] holding 0 where query i may see key j
// (j <= s - q + i) and the lowest finite float32 elsewhere (never -infinity, so a row is never
// all -infinity).
std::optional<tensor::array> causalMask(int queries, int keys);

}  // namespace corvane::K3MLA
