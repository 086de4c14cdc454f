// The hyper-connection split both DeepSeek families run: projected mixes [items, M·(M+2)] become
// the pre and post weights of the M residual copies and their Sinkhorn-normalised M×M combination.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4HyperConnections {

struct Split {
    tensor::array pre = tensor::array(0.0f);          // [items, M]
    tensor::array post = tensor::array(0.0f);         // [items, M]
    tensor::array combination = tensor::array(0.0f);  // [items, M, M]
};

// Throws DeepSeekV4Error (hyperConnection) for every refusal.
Split split(const tensor::array& mixes, const tensor::array& scale, const tensor::array& base,
            std::int64_t multiplicity, std::int64_t iterations, DeepSeekV4PhaseAccounting* accounting, bool checkScale,
            bool compiled, float epsilon);

// The arithmetic of split without checks: [pre, post, combination].
std::vector<tensor::array> sinkhorn(const tensor::array& mixes, const tensor::array& scale, const tensor::array& base,
                                    std::int64_t multiplicity, std::int64_t iterations, float epsilon);

void requireFiniteScale(const tensor::array& scale);

// A read-back finiteness check, timed as the accounting wants: one census record at the operator's
// site and one at finitenessSweep; the check's time on gpuWait; the whole step less the GPU time
// booked meanwhile on finitenessSweep, also when the check throws.
void measuredFinitenessCheck(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4EvalSite site,
                             const std::function<void()>& check);

}  // namespace corvane::DeepSeekV4HyperConnections
