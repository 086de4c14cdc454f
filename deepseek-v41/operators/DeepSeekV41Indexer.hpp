// The V4.1 lightning indexer: low-dimensional index keys (one per compressed row) and multi-head
// index queries, their bfloat16-rounded scores, and on host copies of the scores the exact choices:
// reachable counts, the candidate mask of the candidate-source block and the top-k selection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41Indexer {

using ScoreRows = std::vector<std::vector<float>>;
using CandidateMask = std::vector<std::vector<bool>>;
using Selection = std::vector<std::vector<std::int64_t>>;

struct Scores {
    tensor::array headWeights;  // [T, H] bfloat16
    tensor::array raw;          // [T, H, L] bfloat16
    tensor::array index;        // [T, L] bfloat16
};

// latents [L, C], wk [Dh, C], key norm [Dh] → [L, Dh]: product, RMS norm, trailing rotation at the
// positions, the reference FP4 round trip with its Hadamard transform.
tensor::array indexKeys(const tensor::array& latents, const tensor::array& keyWeight, const tensor::array& keyNorm,
                        const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table,
                        bool validateFiniteness, float epsilon);
// q_r [T, Q] → [T, H, Dh]: the block-FP8 product (a weight whose outputs are not H·Dh is refused
// before it), rotation, the reference FP4 round trip.
tensor::array indexQueries(const tensor::array& queryLatent, const BlockFP8Weights& queryWeight, std::int64_t heads,
                           std::int64_t headDimension, const std::vector<std::int64_t>& positions,
                           const DeepSeekV41RotaryTable& table, DeepSeekV4PhaseAccounting* accounting,
                           bool validateFiniteness);
// hidden [T, D], queries [T, H, Dh], keys [L, Dh], weights projection [H, D].
Scores score(const tensor::array& hidden, const tensor::array& queries, const tensor::array& keys,
             const tensor::array& weightsProjection, std::int64_t headDimension);
tensor::array indexScores(const tensor::array& hidden, const tensor::array& queries, const tensor::array& keys,
                          const tensor::array& weightsProjection, std::int64_t headDimension);

// ⌊(start + i + 1) / ratio⌋ for each of the T queries.
std::vector<std::int64_t> reachableCounts(std::int64_t ratio, std::int64_t tokens, std::int64_t start);
// The index scores on the host, −∞ past each query's reachable count (the step's one host copy).
ScoreRows hostScoreRows(const tensor::array& indexScores, const std::vector<std::int64_t>& reachable,
                        DeepSeekV4PhaseAccounting* accounting);
std::vector<bool> candidateMaskRow(const std::vector<float>& scores, std::int64_t reachable, std::int64_t topBlocks,
                                   std::int64_t blockSize);
CandidateMask candidateMask(const ScoreRows& rows, const std::vector<std::int64_t>& reachable, std::int64_t topBlocks,
                            std::int64_t blockSize);
ScoreRows maskRows(const ScoreRows& rows, const std::optional<CandidateMask>& mask);
// Per query the top-k positions, ascending, as offset + p (reachable) or −1.
Selection select(const ScoreRows& rows, const std::vector<std::int64_t>& reachable,
                 const std::optional<CandidateMask>& mask, std::int64_t topK, std::int64_t offset);

}  // namespace corvane::DeepSeekV41Indexer
