// The hyper-connection mixing that wraps a V4.1 block's two branches: per mixing point the
// coefficients from the whole flattened stream, the contraction into the branch input (with the
// previous point's pre-mix), and the expansion of the branch output back into the stream; and the
// attention branch over a block's caches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "deepseek-v41/block-weights/DeepSeekV41HyperWeights.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class CompiledSinkhornCache;
class DeepSeekV41DecodeProfileRecorder;

namespace DeepSeekV41DenseBlock {

struct HyperGeometry {
    std::int64_t multiplicity = 0;
    std::int64_t sinkhornIterations = 0;
    float epsilon = 0;
    float normEpsilon = 0;

    static HyperGeometry fromConfig(const DeepSeekV41Config& config);
    friend bool operator==(const HyperGeometry&, const HyperGeometry&) = default;
};

struct Result {
    tensor::array stream;
    tensor::array preMix;
    DeepSeekV41AttentionCaches caches;
};

// A branch or hook: one array in, one array out; may throw.
using Branch = std::function<tensor::array(const tensor::array&)>;

struct Mixed {
    tensor::array stream;
    tensor::array preMix;
};

// One block's mixing around `attention` and `feedForward` (and the Engram hook ahead of the
// attention point, when given). The attention input is contracted with `preMix`, the feed-forward
// input with the attention point's pre; the feed-forward point's pre leaves as the new pre-mix.
// Passes of two or more tokens are evaluated after the hook and after each expansion. The splits
// run as `compiled`'s functions when given.
Mixed apply(const tensor::array& stream, const tensor::array& preMix, const HyperWeights& weights,
            std::int64_t multiplicity, std::int64_t sinkhornIterations, const Branch& attention,
            const Branch& feedForward, float epsilon, float normEpsilon, const Branch& engramHook,
            DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness, DeepSeekV41DecodeProfileRecorder* profile,
            CompiledSinkhornCache* compiled = nullptr);

// The attention of one block over a copy of `caches`; the copy replaces `caches` only when the
// attention succeeds, and `observer` then sees the output. With the run's step, a token's
// projections and output are recorded stages (see DeepSeekV41AttentionForward::forward).
tensor::array attentionBranch(const tensor::array& input, const DeepSeekV41AttentionGeometry& geometry,
                              const DeepSeekV41AttentionWeights& weights, DeepSeekV41AttentionCaches& caches,
                              DeepSeekV41SharedAttentionRuntime& shared, const DeepSeekV41RotaryTable& table,
                              std::int64_t start, DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                              const std::function<void(const tensor::array&)>& observer = {},
                              OneTokenStep* step = nullptr);

}  // namespace DeepSeekV41DenseBlock
}  // namespace corvane
