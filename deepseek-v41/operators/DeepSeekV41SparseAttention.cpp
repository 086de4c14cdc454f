/*
 * Computes attention over per-token lists of key rows, then projects the heads' output back in two
 * grouped steps. `attend` validates the index lists into chunks, evaluates its operands and runs
 * `attendToken` over the tokens in parallel, with scratch owned by the task and output slices that
 * do not overlap. `project` checks the shapes and hands the stored codes and scales to
 * `projectStored`, which multiplies each group by its own slice of the down matrix and feeds the
 * joined result to the up projection.
 */
#include "deepseek-v41/operators/DeepSeekV41SparseAttention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SparseKeyRows.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/core/Half.hpp"
#include "tensor/kernels/ElementOps.hpp"
#include "tensor/kernels/ReductionOrder.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

using tensor::array;

namespace DeepSeekV41SparseAttention {

namespace {

// Also the upper bound on a chunk's length, on which the sizes in `TokenScratch` rely.
constexpr std::int64_t chunkPositions = 64;

// The valid entries of one token's index row, grouped by aligned runs of 64 positions.
std::vector<std::vector<std::int32_t>> chunksOf(const std::vector<std::int64_t>& row, std::int64_t token,
                                                std::int64_t rows) {
    std::vector<std::vector<std::int32_t>> chunks;
    // No chunk has number -1, so the first entry opens a group. Runs without a valid entry leave
    // no group behind, hence no group is empty: entries at places 3, 63, 64 and 200 give three
    // groups, from runs 0, 1 and 3.
    std::int64_t run = -1;
    const auto refuse = [](std::string message) { throw DeepSeekV41Error::configuration(std::move(message)); };
    forEachSparseKeyRow(row, token, rows, refuse, [&](std::size_t place, std::int32_t k) {
        const auto chunk = static_cast<std::int64_t>(place) / chunkPositions;
        if (chunk != run) {
            chunks.emplace_back();
            run = chunk;
        }
        chunks.back().push_back(k);
    });
    return chunks;
}

// Tokens per task of the token loop.
constexpr std::size_t tokenGrain = 4;

// One token's working floats, reused across the tokens of a task.
struct TokenScratch {
    // `products` serves twice: as one row of D terms while scoring, then as up to 64 rows of D
    // weighted values. `attendToken` resets m, l and acc for a token with keys; the other buffers
    // are written before they are read, so nothing carries over between tokens.
    TokenScratch(std::size_t heads, std::size_t dimension)
        : m(heads),
          l(heads),
          acc(heads * dimension),
          products(chunkPositions * dimension),
          scores(heads * chunkPositions),
          weights(heads * chunkPositions) {}
    std::vector<float> m, l, acc, products, scores, weights;
};

// One token's attention [H, D] into `out`: per chunk of its rows, the scores, the running maximum,
// the rescaled denominator and the sum of the rows weighted by their bfloat16-rounded weights, each
// step the element-wise operation or reduction the array formulation names, in its order.
void attendToken(const std::vector<std::vector<std::int32_t>>& chunks, const float* q, const float* rows,
                 const float* sinks, float scale, std::size_t H, std::size_t D, TokenScratch& s, float* out) {
    const tensor::kernels::ops::Maximum maximum;
    // A token without keys gets zeros and its sinks are not consulted. The fill is required,
    // because `attend` allocates the output uninitialised.
    if (chunks.empty()) {
        std::fill(out, out + H * D, 0.0f);
        return;
    }
    // A very low but finite start: on ordinary scores the first chunk's maximum replaces it and
    // alpha becomes exp of a huge negative number, 0. Starting from minus infinity could give
    // infinity minus infinity, a NaN, if the scores were minus infinity too.
    std::fill(s.m.begin(), s.m.end(), -1e30f);
    std::fill(s.l.begin(), s.l.end(), 0.0f);
    std::fill(s.acc.begin(), s.acc.end(), 0.0f);
    for (const auto& chunk : chunks) {
        const std::size_t n = chunk.size();
        for (std::size_t h = 0; h < H; ++h) {
            const float* qh = q + h * D;
            float* scores = s.scores.data() + h * n;
            for (std::size_t j = 0; j < n; ++j) {
                const float* row = rows + static_cast<std::size_t>(chunk[j]) * D;
                for (std::size_t d = 0; d < D; ++d) s.products[d] = row[d] * qh[d];
                scores[j] = tensor::kernels::chunkedReductionOrderSum(s.products.data(), D, 1) * scale;
            }
            float largest = -std::numeric_limits<float>::infinity();
            for (std::size_t j = 0; j < n; ++j) largest = maximum(largest, scores[j]);
            const float next = maximum(s.m[h], largest);
            // Earlier sums were taken relative to the old maximum; alpha moves them to the new
            // one. Scores 1 and 3 give l = e^-2 + 1, about 1.135. A next chunk holding just 5 has
            // alpha = e^-2, so l becomes 1.135 * 0.135 + 1, about 1.154, the same as e^-4 + e^-2 +
            // 1. Exponents stay at or below 0, which keeps exp from overflowing.
            const float alpha = std::exp(s.m[h] - next);
            float* p = s.weights.data() + h * n;
            for (std::size_t j = 0; j < n; ++j) p[j] = std::exp(scores[j] - next);
            s.l[h] = s.l[h] * alpha + tensor::kernels::chunkedReductionOrderSum(p, n, 1);
            // Rounded after the denominator has taken the sum: l uses the full float32 weights,
            // while the rows are weighted by the bfloat16 ones. Swapping the two steps would
            // change the result.
            for (std::size_t j = 0; j < n; ++j) p[j] = tensor::bfloat_bits_to_float(tensor::float_to_bfloat_bits(p[j]));
            float* acc = s.acc.data() + h * D;
            for (std::size_t j = 0; j < n; ++j) {
                const float* row = rows + static_cast<std::size_t>(chunk[j]) * D;
                for (std::size_t d = 0; d < D; ++d) s.products[j * D + d] = row[d] * p[j];
            }
            // Column d of the n x D products, read with stride D. Both the old sum and the new one
            // are now relative to `next`.
            for (std::size_t d = 0; d < D; ++d)
                acc[d] = acc[d] * alpha + tensor::kernels::chunkedReductionOrderSum(s.products.data() + d, n, D);
            s.m[h] = next;
        }
    }
    for (std::size_t h = 0; h < H; ++h) {
        // The sink acts as one more key with score sinks[h] and a zero value: it adds to the
        // denominator and nothing to the sum. It is brought in last, against the final maximum.
        // With l = 1.154, maximum 5 and sink 5, the denominator is 2.154.
        const float denominator = s.l[h] + std::exp(sinks[h] - s.m[h]);
        for (std::size_t d = 0; d < D; ++d) out[h * D + d] = s.acc[h * D + d] / denominator;
    }
}

}  // namespace

array attend(const array& queries, const array& keyValues, const array& sinks,
             const std::vector<std::vector<std::int64_t>>& indexRows, DeepSeekV4PhaseAccounting* accounting,
             float scale) {
    using namespace tensor;
    if (!sparseAttentionArgumentsFit(queries, keyValues, sinks, indexRows.size(), scale))
        throw DeepSeekV41Error::configuration("sparse attention queries " + v41ops::shapeText(queries) + ", KV " +
                                              v41ops::shapeText(keyValues) + ", sinks " + v41ops::shapeText(sinks) +
                                              ", " + std::to_string(indexRows.size()) + " index rows or scale " +
                                              v41ops::floatText(scale) + " are invalid");
    const deepseekV4::ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::sparseAttention);
    const auto T = static_cast<std::size_t>(queries.shape(0));
    const auto H = static_cast<std::size_t>(queries.shape(1));
    const auto D = static_cast<std::size_t>(queries.shape(2));
    // Every list is checked, in token order, before any arithmetic.
    std::vector<std::vector<std::vector<std::int32_t>>> chunks(T);
    for (std::size_t t = 0; t < T; ++t)
        chunks[t] = chunksOf(indexRows[t], static_cast<std::int64_t>(t), keyValues.shape(0));

    const array q = contiguous(astype(queries, float32));
    const array kv = contiguous(astype(keyValues, float32));
    const array sink = contiguous(astype(sinks, float32));
    // The data pointers below are valid only once the arrays are evaluated, and the flat indexing
    // in `attendToken` needs them contiguous. q, kv and sink must stay in scope until the loop
    // ends, since they hold the buffers.
    eval({q, kv, sink});
    auto output = std::make_unique_for_overwrite<float[]>(queries.size());
    const float* const qs = q.data<float>();
    const float* const rows = kv.data<float>();
    const float* const sinkValues = sink.data<float>();
    float* const out = output.get();
    // Token t writes H * D floats from t * H * D, so tasks need no lock: with H = 2 and D = 4,
    // token 3 fills floats 24 to 31. The chunks and operands are just read here.
    parallel_for(T, tokenGrain, [&](std::size_t begin, std::size_t end) {
        TokenScratch scratch(H, D);
        for (std::size_t t = begin; t < end; ++t)
            attendToken(chunks[t], qs + t * H * D, rows, sinkValues, scale, H, D, scratch, out + t * H * D);
    });
    // The array takes over the buffer, and the deleter uses delete[] to match the array
    // allocation.
    return array(output.release(), {static_cast<int>(T), static_cast<int>(H), static_cast<int>(D)}, float32,
                 [](void* data) { delete[] static_cast<float*>(data); });
}

}  // namespace DeepSeekV41SparseAttention

namespace DeepSeekV41GroupedOutput {

void check(const array& o, const array& outputDown, const BlockFP8Weights& outputUp, std::int64_t groups) {
    if (o.ndim() != 3 || o.shape(0) <= 0 || o.shape(1) <= 0 || o.shape(2) <= 0 || groups <= 0 ||
        o.shape(1) % groups != 0)
        throw DeepSeekV41Error::configuration(
            "grouped output needs [tokens, heads, dimension] with heads divisible by " + std::to_string(groups) +
            "; got " + v41ops::shapeText(o));
    // Width of one group's joined heads: 8 heads of dimension 16 in 4 groups give 2 * 16 = 32, so
    // wo_a must be [4 * rank, 32].
    const std::int64_t u = (o.shape(1) / groups) * o.shape(2);
    if (outputDown.ndim() != 2 || outputDown.shape(0) <= 0 || outputDown.shape(0) % groups != 0 ||
        outputDown.shape(1) != u)
        throw DeepSeekV41Error::configuration("wo_a must be [groups * o_lora_rank, " + std::to_string(u) + "]; got " +
                                              v41ops::shapeText(outputDown));
    const std::int64_t rank = outputDown.shape(0) / groups;
    if (groups * rank != outputUp.inFeatures())
        throw DeepSeekV41Error::configuration("wo_b must take " + std::to_string(groups * rank) + " inputs; got " +
                                              std::to_string(outputUp.inFeatures()));
    DeepSeekV4BlockFP8LinearReference::checkGrid(outputUp, DeepSeekV41FP8Linear::requiredScaleBlockRows,
                                                 DeepSeekV41FP8Linear::requiredScaleBlockColumns,
                                                 "block-FP8 linear weights");
}

// Repeats the divisions of `check` without its tests, so the shapes and a positive `groups` must
// already have been established, as `project` does.
array projectStored(const array& o, const array& outputDown, const array& upCodes, const array& upScales,
                    std::int64_t groups, DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    using namespace tensor;
    const std::int64_t u = (o.shape(1) / groups) * o.shape(2);
    const std::int64_t rank = outputDown.shape(0) / groups;
    const int T = o.shape(0);
    const int G = static_cast<int>(groups);
    const int r = static_cast<int>(rank);
    // Neighbouring heads are joined into their group's row, which relies on the heads axis being
    // ordered group by group. The cast comes first, so the round trip works on bfloat16 values.
    const array x = reshape(astype(o, bfloat16), {T, G, static_cast<int>(u)});
    const array rounded = DeepSeekV4FP8ActivationReference::roundTrip(
        x, DeepSeekV41FP8Linear::activationBlock, accounting, checkFinite, DeepSeekV4Compile::isFP8Enabled());
    // The shared index g keeps the groups apart: group g's activations meet only its own r x u
    // slice of wo_a.
    const array y = einsum(
        "tgd,grd->tgr", {astype(rounded, float32), reshape(astype(outputDown, float32), {G, r, static_cast<int>(u)})});
    // The groups are laid end to end to form the G * r inputs that `check` matched against wo_b,
    // and narrowed to bfloat16 again before the second quantised step.
    const array flat = reshape(astype(y, bfloat16), {T, G * r});
    return DeepSeekV4BlockFP8LinearReference::applyStored(
        flat, upCodes, upScales, DeepSeekV41FP8Linear::activationBlock, accounting, checkFinite);
}

array project(const array& o, const array& outputDown, const BlockFP8Weights& outputUp, std::int64_t groups,
              DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    check(o, outputDown, outputUp, groups);
    return projectStored(o, outputDown, outputUp.packed(), outputUp.expandedScales(), groups, accounting, checkFinite);
}

}  // namespace DeepSeekV41GroupedOutput

}  // namespace corvane
