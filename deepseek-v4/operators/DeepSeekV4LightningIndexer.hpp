// DeepSeek V4's lightning indexer: a cheap score of every compressed entry for every query
// (ReLU of per-head dot products, weighted per head), and the causal top-k selection of entries
// on the host (higher score first, ties to the lower entry; entries not yet complete count as −∞).
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4LightningIndexer {

// queries [S, H, D], keys [T, D], weights [S, H] → [S, T] float32. Throws DeepSeekV4Error (indexing).
tensor::array scores(const tensor::array& queries, const tensor::array& keys, const tensor::array& weights);

// One list of min(X, topK) entries per query row, X = (position + S) / ratio complete entries:
// offset + entry for a visible entry, −1 for an invisible one. With accounting, the call is
// charged to lightningIndexer (also when it throws).
DeepSeekV4IndexLists select(const tensor::array& scores, std::int64_t topK, std::int64_t ratio, std::int64_t position,
                            std::int64_t offset, DeepSeekV4PhaseAccounting* accounting);

}  // namespace corvane::DeepSeekV4LightningIndexer
