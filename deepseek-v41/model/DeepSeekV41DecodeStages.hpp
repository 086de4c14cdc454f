// V4.1's one-position block as stages of the run's one-token step: the same operators as the
// block's ordinary forward (so the same values), every weight and state array a stage input, so
// that each stage is recorded once and replayed at every later token. Between the stages the host
// decides: the Engram rows, the attention over the growing caches (an ordinary graph: its inputs
// grow every token), routing, and the routed experts from their tiles.
#pragma once

#include <cstdint>

#include "deepseek-v41/block-weights/DeepSeekV41HyperWeights.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41WeightSource.hpp"
#include "deepseek-v41/model/DeepSeekV41DenseBlock.hpp"
#include "deepseek-v41/operators/DeepSeekV41ExpertSwitches.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41DecodeStages {

// The attention mixing point: its coefficients from the stream, and the normed branch input. The
// stages' splits run as `compiled`'s functions when given (the model's compiled splits).
struct AttentionMix {
    tensor::array input;        // [1, H], the stream's dtype
    tensor::array pre;          // [1, M] float32
    tensor::array post;         // [1, M] float32
    tensor::array combination;  // [1, M, M] float32
};
AttentionMix attentionMix(OneTokenStep& step, const tensor::array& stream, const tensor::array& preMix,
                          const DeepSeekV41DenseBlock::HyperWeights& weights,
                          const DeepSeekV41DenseBlock::HyperGeometry& geometry, CompiledSinkhornCache* compiled);

// The attention output expanded into the stream, the feed-forward mixing point, its normed input,
// the router logits, the routed experts' input and the shared expert.
struct FeedForwardHead {
    tensor::array stream;        // [1, M, H] after the attention
    tensor::array pre;           // [1, M] float32, the block's new pre-mix
    tensor::array post;          // [1, M] float32
    tensor::array combination;   // [1, M, M] float32
    tensor::array input;         // [1, H], the normed feed-forward input
    tensor::array routerLogits;  // [1, E] float32
    tensor::array expertInput;   // [1, H] float32: the input after the experts' activation round trip
    tensor::array shared;        // [1, H] float32
};
FeedForwardHead feedForwardHead(OneTokenStep& step, const tensor::array& attention, const tensor::array& stream,
                                const AttentionMix& mix, const DeepSeekV41BlockWeights& weights,
                                const DeepSeekV41DenseBlock::HyperGeometry& geometry, CompiledSinkhornCache* compiled,
                                DeepSeekV41ExpertActivation activation, float swiGLULimit);

// The routed sum [1, H] float32 plus the shared expert, in the input's dtype, expanded into the
// stream: the stream leaving the block, [1, M, H].
tensor::array feedForwardTail(OneTokenStep& step, const tensor::array& routed, const FeedForwardHead& head);

}  // namespace corvane::DeepSeekV41DecodeStages
