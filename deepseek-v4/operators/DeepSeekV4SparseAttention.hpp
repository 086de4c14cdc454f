// DeepSeek V4's sparse attention: each query token attends an explicit list of rows of one shared
// key/value array, with one sink logit per head that only enlarges the softmax denominator. A
// batched-heads form and a per-head form (gather hoisted out of the head loop or not) compute the
// same values; two process switches, read once, choose between them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4SparseAttention {

inline constexpr const char* batchHeadsVariable = "CORVANE_V4_BATCH_HEADS";
inline constexpr const char* hoistGatherVariable = "CORVANE_V4_HOIST_GATHER";

struct Switches {
    bool batchHeads = true;
    bool hoistGather = true;
    // Each true unless its variable is exactly "0".
    static Switches fromEnvironment(const std::map<std::string, std::string>& environment);
};

// The process environment's switches, read once at first use.
bool batchHeads();
bool hoistGather();

// queries [S, H, D], kv [T, D], sinks [H], one list per token → [S, H, D] float32. Throws
// DeepSeekV4Error (attention). With accounting the call is charged to sparseAttention.
tensor::array attend(const tensor::array& queries, const tensor::array& kv, const tensor::array& sinks,
                     const DeepSeekV4IndexLists& indices, bool batched, bool hoist,
                     DeepSeekV4PhaseAccounting* accounting, float scale);

// One part of the rows one token may attend: the leading `rows` rows of a cache [≥ rows, D].
struct CacheRows {
    tensor::array keyValues;
    std::int64_t rows = 0;
};
// attend for one token over caches laid end to end (the list's entries count through them in
// order), each read in place by the one-token attention kernel: the same softmax with the sinks,
// summed in the kernel's order (dot products rather than the graph's reductions). Refuses what
// attend refuses, against the caches' rows together. [1, H, D] float32, evaluated.
tensor::array attendOneToken(const tensor::array& queries, const std::vector<CacheRows>& caches,
                             const tensor::array& sinks, const std::vector<std::int64_t>& list,
                             DeepSeekV4PhaseAccounting* accounting, float scale);

}  // namespace corvane::DeepSeekV4SparseAttention
