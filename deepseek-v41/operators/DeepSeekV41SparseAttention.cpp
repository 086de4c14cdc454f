#include "deepseek-v41/operators/DeepSeekV41SparseAttention.hpp"

#include <cmath>
#include <string>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SparseKeyRows.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

using tensor::array;

namespace DeepSeekV41SparseAttention {

namespace {

constexpr std::int64_t chunkPositions = 64;

// The valid entries of one token's index row, grouped by aligned runs of 64 positions.
std::vector<std::vector<std::int32_t>> chunksOf(const std::vector<std::int64_t>& row, std::int64_t token,
                                                std::int64_t rows) {
    std::vector<std::vector<std::int32_t>> chunks;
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
    const int H = queries.shape(1);
    const int D = queries.shape(2);
    const array sinkColumn = reshape(astype(sinks, float32), {H, 1});
    const array scaleValue(scale, float32);
    const auto chunksOfToken = [&](std::size_t t) {
        return chunksOf(indexRows[t], static_cast<std::int64_t>(t), keyValues.shape(0));
    };
    return eachSparseToken(queries, indexRows.size(), chunksOfToken, [&](const auto& chunks, const array& q) {
        array m = full({H, 1}, array(-1e30f), float32);
        array l = zeros({H, 1}, float32);
        array acc = zeros({H, D}, float32);
        for (const auto& chunk : chunks) {
            const array rows(chunk.data(), {static_cast<int>(chunk.size())}, int32);
            const array kv = astype(take(keyValues, rows, 0), float32);  // [n, D]
            const array scores =
                multiply(sum(multiply(expand_dims(kv, 0), expand_dims(q, 1)), -1), scaleValue);  // [H, n]
            const array next = maximum(m, max(scores, -1, true));
            const array alpha = exp(subtract(m, next));
            const array p = exp(subtract(scores, next));
            l = add(multiply(l, alpha), sum(p, -1, true));
            const array rounded = astype(astype(p, bfloat16), float32);
            acc = add(multiply(acc, alpha), sum(multiply(expand_dims(kv, 0), expand_dims(rounded, 2)), 1));
            m = next;
        }
        return divide(acc, add(l, exp(subtract(sinkColumn, m))));
    });
}

}  // namespace DeepSeekV41SparseAttention

namespace DeepSeekV41GroupedOutput {

void check(const array& o, const array& outputDown, const BlockFP8Weights& outputUp, std::int64_t groups) {
    if (o.ndim() != 3 || o.shape(0) <= 0 || o.shape(1) <= 0 || o.shape(2) <= 0 || groups <= 0 ||
        o.shape(1) % groups != 0)
        throw DeepSeekV41Error::configuration(
            "grouped output needs [tokens, heads, dimension] with heads divisible by " + std::to_string(groups) +
            "; got " + v41ops::shapeText(o));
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

array projectStored(const array& o, const array& outputDown, const array& upCodes, const array& upScales,
                    std::int64_t groups, DeepSeekV4PhaseAccounting* accounting, bool checkFinite) {
    using namespace tensor;
    const std::int64_t u = (o.shape(1) / groups) * o.shape(2);
    const std::int64_t rank = outputDown.shape(0) / groups;
    const int T = o.shape(0);
    const int G = static_cast<int>(groups);
    const int r = static_cast<int>(rank);
    const array x = reshape(astype(o, bfloat16), {T, G, static_cast<int>(u)});
    const array rounded = DeepSeekV4FP8ActivationReference::roundTrip(
        x, DeepSeekV41FP8Linear::activationBlock, accounting, checkFinite, DeepSeekV4Compile::isFP8Enabled());
    const array y = einsum(
        "tgd,grd->tgr", {astype(rounded, float32), reshape(astype(outputDown, float32), {G, r, static_cast<int>(u)})});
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
