// The hyper-connection and norm weights of one V4.1 dense block, as the block's mixing points
// and norms use them, and their loader from an opened block unit.
#pragma once

#include <functional>

#include "tensor/core/Array.hpp"

namespace corvane {

class DeepSeekV41BlockArtifact;

namespace DeepSeekV41DenseBlock {

// Mixing functions [m(m+2), m*H], bases [m(m+2)] and scales [3] of the attention and feed-forward
// mixing points, and the two branch norms [H].
struct HyperWeights {
    tensor::array attentionFunction;
    tensor::array attentionBase;
    tensor::array attentionScale;
    tensor::array feedForwardFunction;
    tensor::array feedForwardBase;
    tensor::array feedForwardScale;
    tensor::array attentionNorm;
    tensor::array feedForwardNorm;

    // Reads the eight tensors from the block unit, in the order of the fields (over their landed
    // reads, or copied out of them with `copy`); the first failing read (or cancellation check,
    // called before a read is submitted) ends the load with its error.
    static HyperWeights load(DeepSeekV41BlockArtifact& unit, const std::function<void()>* check = nullptr,
                             bool copy = false);
};

}  // namespace DeepSeekV41DenseBlock
}  // namespace corvane
