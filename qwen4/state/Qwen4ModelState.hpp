// What a Qwen4 model remembers of one token sequence between passes: the positions processed,
// each layer's gated DeltaNet state or sparse-attention cache, the per-layer-embedding state, and
// rollback checkpoints for the most recent positions. Sparse-attention caches cut back by
// themselves; DeltaNet and per-layer-embedding states cannot, so checkpoints hold them (sharing
// the pass's arrays, never copying them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "model-config/qwen4/Qwen4Layers.hpp"
#include "qwen4/ngram/Qwen4NGramGeometry.hpp"
#include "qwen4/operators/Qwen4GatedDeltaNet.hpp"
#include "qwen4/operators/Qwen4PLE.hpp"
#include "qwen4/operators/Qwen4SparseAttentionCache.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

namespace Qwen4ModelStateLayers {
struct GatedDeltaNet {
    std::optional<Qwen4GatedDeltaNet::State> state;  // absent until the layer has seen a position
};
struct SparseAttention {
    Qwen4SparseAttentionCache cache;
};
}  // namespace Qwen4ModelStateLayers

struct Qwen4ModelState {
    using Layer = std::variant<Qwen4ModelStateLayers::GatedDeltaNet, Qwen4ModelStateLayers::SparseAttention>;

    // The state as it stood when `position` positions had been processed.
    struct Checkpoint {
        std::int64_t position = 0;
        // By the layer's place in `layers`; a DeltaNet layer without an entry had no state then.
        std::map<std::int64_t, Qwen4GatedDeltaNet::State> gatedDeltaNet;
        Qwen4PLE::State ple;
    };

    std::int64_t position = 0;
    std::vector<Layer> layers;  // one per plan layer, in plan order
    Qwen4PLE::State ple;
    std::int64_t rollbackWindow = 0;
    std::vector<Checkpoint> checkpoints;  // oldest first, positions rising and below `position`

    // A fresh state for the plan's layers: an empty cache (2048 positions per block) per
    // sparse-attention layer, no state per DeltaNet layer, n-gram context of n-1 end-of-sequence
    // ids, no convolution state, position 0. Throws Qwen4Error (configuration) for a negative
    // window and the cache's refusals.
    static Qwen4ModelState make(const std::vector<Qwen4LayerSpec>& layers,
                                const Qwen4SparseAttentionGeometry& attentionGeometry, std::int64_t rollbackWindow,
                                const Qwen4NGramGeometry& ngramGeometry);

    // Appends checkpoints (oldest first) and keeps the newest `rollbackWindow`; none at a window of 0.
    void appendCheckpoints(std::vector<Checkpoint> newer);
    // The state rolled back to `target`; this state is not changed. Throws Qwen4Error (operatorInput)
    // for a target beyond `position` or without a checkpoint, and a cache's refusal to truncate.
    Qwen4ModelState truncated(std::int64_t target) const;
    // The oldest checkpoint's position, or `position` without checkpoints.
    std::int64_t earliestRestorablePosition() const;
    // The bytes of every array the state and its checkpoints hold (Qwen4Error operatorInput when
    // the sum leaves 64 bits); `arrays` lists them in the same order: layers, the PLE convolution,
    // then each checkpoint's DeltaNet states and convolution.
    std::int64_t bytes() const;
    std::vector<tensor::array> arrays() const;
};

}  // namespace corvane
