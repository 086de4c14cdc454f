// The block attention residual of the K3 model: a softmax mix of the current partial block and
// the completed block sums, scored per candidate by an RMS-normalised dot product with a learned
// score vector. It replaces the plain residual stream in front of every layer half and the head.
#pragma once

#include <optional>
#include <utility>

#include "tensor/core/Array.hpp"

namespace corvane::K3AttnRes {

struct Mix {
    tensor::array mixed;          // [T, h] float32
    tensor::array probabilities;  // [T, N+1] float32, the current block last
};

// current [T, h]; blocks [T, N, h] oldest first (none or N = 0: the current block alone, with
// probability 1); score [h]. Builds the graph, evaluates nothing.
Mix mix(const tensor::array& current, const std::optional<tensor::array>& blocks, const tensor::array& score,
        float eps);

}  // namespace corvane::K3AttnRes
