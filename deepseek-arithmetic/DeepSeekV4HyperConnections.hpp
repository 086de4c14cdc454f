// DeepSeek V4's hyper-connections: M parallel residual streams mixed into one branch input
// (RMS-scaled mixing coefficients, Sinkhorn-normalised M×M combination), merged back after the
// branch, and mixed once more into one row before the output head.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {
class CompiledSinkhornCache;
}

namespace corvane::DeepSeekV4HyperConnections {

struct Split {
    tensor::array pre = tensor::array(0.0f);          // [items, M]
    tensor::array post = tensor::array(0.0f);         // [items, M]
    tensor::array combination = tensor::array(0.0f);  // [items, M, M]
};

struct PreparedBranch {
    tensor::array input = tensor::array(0.0f);  // [items, hidden], the residual's dtype
    Split split;
};

// Throws DeepSeekV4Error (hyperConnection) for every refusal. With `compiled`, the split runs as
// its compiled function from that cache (the same values); null runs it uncompiled.
PreparedBranch prepare(const tensor::array& residual, const tensor::array& function, const tensor::array& scale,
                       const tensor::array& base, std::int64_t multiplicity, std::int64_t iterations,
                       DeepSeekV4PhaseAccounting* accounting, bool checkScale, float epsilon, float normEpsilon,
                       CompiledSinkhornCache* compiled);

Split split(const tensor::array& mixes, const tensor::array& scale, const tensor::array& base,
            std::int64_t multiplicity, std::int64_t iterations, DeepSeekV4PhaseAccounting* accounting, bool checkScale,
            CompiledSinkhornCache* compiled, float epsilon);

// The RMS-scaled mixes of flattened streams x [items, M·hidden] float32 and function
// [M·(M+2), M·hidden]: x·functionᵀ · rsqrt(mean(x²) + normEpsilon). No checks.
tensor::array mixes(const tensor::array& x, const tensor::array& function, float normEpsilon);

// Σ_m pre[items, m]·residual[items, m, :] in float32, returned in residual's dtype. No checks.
tensor::array contract(const tensor::array& residual, const tensor::array& pre);

// The arithmetic of split without checks: [pre, post, combination].
std::vector<tensor::array> sinkhorn(const tensor::array& mixes, const tensor::array& scale, const tensor::array& base,
                                    std::int64_t multiplicity, std::int64_t iterations, float epsilon);

// Whether branch [items, hidden], residual [items, M, hidden], post [items, M] and combination
// [items, M, M] agree, as a merge needs them.
bool mergeShapesAgree(const tensor::array& branch, const tensor::array& residual, const tensor::array& post,
                      const tensor::array& combination);

// post·branch + combination·residual per stream, in branch's dtype.
tensor::array merge(const tensor::array& branch, const tensor::array& residual, const tensor::array& post,
                    const tensor::array& combination);

// The streams mixed into one float32 row per item before the head.
tensor::array headMix(const tensor::array& residual, const tensor::array& function, const tensor::array& scale,
                      const tensor::array& base, std::int64_t multiplicity, DeepSeekV4PhaseAccounting* accounting,
                      bool checkParameters, float epsilon, float normEpsilon);

void requireFiniteScale(const tensor::array& scale);
void requireFiniteHeadParameters(const tensor::array& scale, const tensor::array& function, const tensor::array& base);

}  // namespace corvane::DeepSeekV4HyperConnections
