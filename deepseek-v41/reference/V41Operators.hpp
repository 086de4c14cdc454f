// The DeepSeek V4.1 block operators from their definitions, in float64 loops: norms and Engram,
// rotary tables and rotation, window rows and rings, the compressor, sparse attention and the
// grouped output, and the lightning indexer's scores and choices. Where an operator's definition
// fixes a float32 or bfloat16 rounding (rotary frequencies, the attention's value weights, the
// indexer's bfloat16 steps) the reference rounds at the same points; everything else is double.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deepseek-v41/reference/V41Matrix.hpp"

namespace corvane::v41reference {

using IndexRows = std::vector<std::vector<std::int64_t>>;

// ---- norms and Engram ---------------------------------------------------------------------------

// weight · x / sqrt(mean(x²) + eps) per row.
Matrix rmsNorm(const Matrix& x, const std::vector<double>& weight, double eps);

struct EngramInputs {
    Matrix stream;       // [T·M, D]: token t's copy m is row t·M + m
    Matrix rows;         // [T, R·Hd]: each token's decoded rows side by side
    Matrix keyValue;     // wkv decoded [D·(M + 1), R·Hd]
    Matrix queryWeight;  // [M, D]
    Matrix keyWeight;    // [M, D]
    std::int64_t multiplicity = 0;
    double epsilon = 0;
    std::vector<bool> liveness;  // empty: every token live
    bool bfloat16Projection = false;
};
// sigmoid(sign(g) · sqrt(max(|g|, 1e-6))), −0 counted negative.
double engramGate(double logit);
// The stream after the Engram: [T·M, D].
Matrix engram(const EngramInputs& in);

// ---- rotary -------------------------------------------------------------------------------------

// The R/2 inverse frequencies, computed in float32 as the table defines them (L = 0: no correction).
std::vector<float> rotaryFrequencies(std::int64_t dimension, double base, std::int64_t originalLength, double factor,
                                     double betaFast, double betaSlow);
// cos and sin of f_i · float32(p), evaluated in double and rounded to float32.
std::pair<std::vector<float>, std::vector<float>> rotaryRow(const std::vector<float>& frequencies,
                                                            std::int64_t position);
// The last 2·frequencies.size() values of each row rotated pairwise (channels 2i, 2i + 1) at the
// row's position; `rowsPerPosition` consecutive rows share a position (heads).
Matrix rotateTrailing(const Matrix& x, const std::vector<std::int64_t>& positions, std::int64_t rowsPerPosition,
                      const std::vector<float>& frequencies, bool inverse);

// ---- windows ------------------------------------------------------------------------------------

// The rows each token of a pass may attend to, from its position alone: a first block (S = 0) names
// positions, padded at the end with −1 to min(W, T) entries; a decode token (T = 1, S > 0) names the
// ring slots of positions S − W + 1 … S (−1 before position 0); a later block names ring slots for
// positions before S and W + (p − S) for the block's own.
IndexRows windowRows(std::int64_t window, std::int64_t length, std::int64_t start);
IndexRows laterBlockWindowRows(std::int64_t window, std::int64_t length, std::int64_t start);
// Which position each ring slot holds after positions 0 … last were written (−1: none).
std::vector<std::int64_t> ringPositions(std::int64_t window, std::int64_t last);

// ---- compressor ---------------------------------------------------------------------------------

// The latents of every complete group of a whole sequence: group j pools positions j·r … j·r + r − 1
// of values by a per-channel softmax of scores, then the RMS norm.
Matrix compressorLatents(const Matrix& values, const Matrix& scores, std::int64_t ratio,
                         const std::vector<double>& norm, double eps);

// ---- sparse attention and grouped output --------------------------------------------------------

// queries [T·H, D] (token t's head h is row t·H + h), kv [N, D], sinks [H], index rows: [T·H, D].
// The online softmax over the named rows in chunks of 64 index positions, the value weights
// rounded to bfloat16, the sink added to the denominator at the end.
Matrix sparseAttention(const Matrix& queries, std::int64_t heads, const Matrix& kv, const std::vector<double>& sinks,
                       const IndexRows& rows, double scale);
// o [T·H, D] → bfloat16, FP8 round trip per group (blocks of 32), y_g = x_g · wo_a_gᵀ → bfloat16,
// then the FP8 linear with wo_b, its result in bfloat16: [T, hidden].
Matrix groupedOutput(const Matrix& o, std::int64_t heads, const Matrix& outputDown, const Matrix& outputUp,
                     std::int64_t groups);

// ---- lightning indexer --------------------------------------------------------------------------

struct IndexScores {
    Matrix headWeights;  // [T, H]
    Matrix raw;          // [T·H, L]
    Matrix scores;       // [T, L]
};
// The indexer's scores with its bfloat16 roundings: hidden [T, D], queries [T·H, Dh], keys [L, Dh],
// weights projection [H, D].
IndexScores indexScores(const Matrix& hidden, const Matrix& queries, std::int64_t heads, const Matrix& keys,
                        const Matrix& weightsProjection);
// ⌊(start + i + 1) / ratio⌋ per query.
std::vector<std::int64_t> reachableCounts(std::int64_t ratio, std::int64_t tokens, std::int64_t start);
// Per query the blocks of `blockSize` positions whose best reachable score is among the top `topBlocks`
// (the block holding the last reachable position always chosen).
std::vector<std::vector<bool>> candidateMask(const std::vector<std::vector<float>>& scores,
                                             const std::vector<std::int64_t>& reachable, std::int64_t topBlocks,
                                             std::int64_t blockSize);
// Per query the top-k positions by score (equal scores: the lower position; NaN last), ascending,
// offset + p where reachable and −1 otherwise.
IndexRows selectTopK(const std::vector<std::vector<float>>& scores, const std::vector<std::int64_t>& reachable,
                     const std::optional<std::vector<std::vector<bool>>>& mask, std::int64_t topK, std::int64_t offset);

}  // namespace corvane::v41reference

namespace corvane::v41reference {

// ---- the attention of one block over a whole sequence ---------------------------------------------

struct AttentionBlockReference {
    std::int64_t heads = 0, headDimension = 0, windowSize = 0, outputGroups = 0;
    double epsilon = 0;
    std::vector<float> frequencies;
    Matrix queryDown, queryUp, keyValue, outputDown, outputUp;  // decoded weights; outputDown dense
    std::vector<double> queryNorm, keyValueNorm, sinks;
    // The block input is bfloat16: every projection, norm and rotation result of the queries and
    // key-value rows is then rounded to bfloat16 too, as the products keep their input's type.
    bool bfloat16Input = false;
};

// A key-value source's latents of a whole sequence before rotation (ratio 1: one per position).
Matrix compressorOutput(const Matrix& x, std::int64_t ratio, const Matrix& compressorKeyValue,
                        const Matrix& compressorGate, const std::vector<double>& compressorNorm, double epsilon,
                        bool bfloat16Input = false);

struct IndexChoice {
    std::vector<std::int64_t> rows;  // compressed rows chosen, ascending
    double margin = 0;               // relative gap between the k-th and the next score; +∞ when no choice
};
// The candidate mask around one block's index choice: a candidate source makes the mask from its own
// score rows (topBlocks blocks of blockSize rows, see candidateMask) and selects without it; a later
// block that indexes selects within the mask `within` (one row per position, as wide as the keys).
struct CandidateMasking {
    std::int64_t topBlocks = 0, blockSize = 0;               // a candidate source's rule; 0: none
    const std::vector<std::vector<bool>>* within = nullptr;  // the published mask a later block applies
    std::vector<std::vector<bool>> published;                // what a candidate source made
};

// Each position's index choice: keys of the latents (product, norm, rotation at the group starts,
// reference FP4), queries of q_r (FP8 linear, rotation, reference FP4), the bfloat16 scores, and the
// top min(topK[t], reachable) of the reachable rows (a row outside `candidates->within` scoring
// −infinity, equal scores going to the lower row).
std::vector<IndexChoice> indexChoices(const Matrix& x, const Matrix& queryLatent, const Matrix& latents,
                                      std::int64_t ratio, const Matrix& keyWeight, const std::vector<double>& keyNorm,
                                      const Matrix& queryUp, const Matrix& weightsProjection, std::int64_t heads,
                                      std::int64_t headDimension, double epsilon, const std::vector<float>& frequencies,
                                      const std::vector<std::int64_t>& topK, bool bfloat16Input = false,
                                      CandidateMasking* candidates = nullptr);

// The compressed rows a key-value source publishes for a whole sequence: its latents (ratio 1: one
// per position) rotated at each group's first position, through the FP4 round trip in blocks of 16.
Matrix publishedCompressedRows(const Matrix& x, std::int64_t ratio, const Matrix& compressorKeyValue,
                               const Matrix& compressorGate, const std::vector<double>& compressorNorm, double epsilon,
                               const std::vector<float>& frequencies, bool bfloat16Input = false);

// q_r of a whole sequence: the normalised query latent.
Matrix queryLatent(const AttentionBlockReference& block, const Matrix& x);

// Every position t of x [N, hidden] attends to its window (positions max(0, t − W + 1) … t) and to
// the compressed rows listed for it (row numbers into `compressed`; none for window-only blocks):
// [N, hidden], in bfloat16 as the block returns it.
Matrix attentionBlock(const AttentionBlockReference& block, const Matrix& x, const Matrix& compressed,
                      const std::vector<std::vector<std::int64_t>>& compressedChoice);

}  // namespace corvane::v41reference
