// The V4.1 block's manifold hyper-connections: the residual stream is M parallel copies
// [tokens, M, hidden]; per sub-layer the stream yields the pre, post and combination mixes,
// the pre mix contracts the copies into the branch input, and the branch output is written back
// into every copy while the copies exchange content through the combination mix.
#pragma once

#include <cstdint>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {
class CompiledSinkhornCache;
}

namespace corvane::DeepSeekV41HyperConnections {

struct Coefficients {
    tensor::array pre = tensor::array(0.0f);          // [T, M] float32
    tensor::array post = tensor::array(0.0f);         // [T, M] float32
    tensor::array combination = tensor::array(0.0f);  // [T, M, M] float32; [t, i, j]: copy i into copy j
};

// stream [T, M, H], fn [M·(M+2), M·H], scale [3], base [M·(M+2)]. Own refusals are
// DeepSeekV41Error (configuration); the split's pass through as DeepSeekV4Error (hyperConnection).
// With `compiled` the split runs as that cache's compiled function (the same values).
Coefficients coefficients(const tensor::array& stream, const tensor::array& function, const tensor::array& scale,
                          const tensor::array& base, std::int64_t multiplicity, std::int64_t sinkhornIterations,
                          DeepSeekV4PhaseAccounting* accounting, bool checkScale, float sinkhornEpsilon,
                          float normEpsilon, CompiledSinkhornCache* compiled = nullptr);

// Σ_m pre[t, m]·stream[t, m, :], in the stream's dtype: [T, H].
tensor::array contract(const tensor::array& stream, const tensor::array& pre);

// post[t, j]·branch[t, :] + Σ_i combination[t, i, j]·residual[t, i, :], in the branch's dtype.
tensor::array expand(const tensor::array& branch, const tensor::array& residual, const tensor::array& post,
                     const tensor::array& combination);

// [T, M] float32 with 1 in column 0: the contraction then reads copy 0 alone.
tensor::array identityPreMix(std::int64_t tokens, std::int64_t multiplicity);

}  // namespace corvane::DeepSeekV41HyperConnections
