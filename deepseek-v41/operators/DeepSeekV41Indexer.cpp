#include "deepseek-v41/operators/DeepSeekV41Indexer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/operators/DeepSeekV41Rotary.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane::DeepSeekV41Indexer {

namespace {

using tensor::array;

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

array throughBFloat16(const array& a) { return tensor::astype(tensor::astype(a, tensor::bfloat16), tensor::float32); }

std::string textIndexer(std::int64_t v) { return std::to_string(v); }

void checkMask(const ScoreRows& rows, const std::optional<CandidateMask>& mask) {
    if (!mask) return;
    if (mask->size() != rows.size())
        throw DeepSeekV41Error::configuration("the candidate mask has " +
                                              textIndexer(static_cast<std::int64_t>(mask->size())) + " rows against " +
                                              textIndexer(static_cast<std::int64_t>(rows.size())) + " queries");
    for (std::size_t i = 0; i < rows.size(); ++i)
        if ((*mask)[i].size() != rows[i].size())
            throw DeepSeekV41Error::configuration(
                "candidate mask row " + textIndexer(static_cast<std::int64_t>(i)) + " is " +
                textIndexer(static_cast<std::int64_t>((*mask)[i].size())) + " wide against " +
                textIndexer(static_cast<std::int64_t>(rows[i].size())) + " positions");
}

// Whether position a ranks before b: the greater score first, equal scores by the lower position,
// NaN scores last (among themselves by position). A total order: it is the order a stable sort by
// score (NaN last) leaves positions listed in ascending order in.
bool ranksBefore(const std::vector<float>& scores, std::int64_t a, std::int64_t b) {
    const float sa = scores[static_cast<std::size_t>(a)];
    const float sb = scores[static_cast<std::size_t>(b)];
    const bool aNaN = std::isnan(sa);
    const bool bNaN = std::isnan(sb);
    if (aNaN || bNaN) return aNaN == bNaN ? a < b : bNaN;
    if (sa == sb) return a < b;
    return sa > sb;
}

// The first min(count, n) positions of `scores` in that order.
std::vector<std::int64_t> topIndices(const std::vector<float>& scores, std::int64_t count) {
    std::vector<std::int64_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    const auto kept = std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(order.size()));
    std::partial_sort(order.begin(), order.begin() + kept, order.end(),
                      [&](std::int64_t a, std::int64_t b) { return ranksBefore(scores, a, b); });
    order.resize(static_cast<std::size_t>(kept));
    return order;
}

// Queries per task of the per-query loops.
constexpr std::size_t queryGrain = 16;

}  // namespace

array indexKeys(const array& latents, const array& keyWeight, const array& keyNorm,
                const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table,
                bool validateFiniteness, float epsilon) {
    using namespace tensor;
    if (latents.ndim() != 2 || latents.shape(0) != static_cast<std::int64_t>(positions.size()))
        throw DeepSeekV41Error::configuration(
            "index keys need [latents, headDimension] and one position per latent; got " + v41ops::shapeText(latents) +
            " and " + textIndexer(static_cast<std::int64_t>(positions.size())) + " positions");
    const array product =
        astype(matmul(astype(latents, float32), transpose(astype(keyWeight, float32), {1, 0})), latents.dtype());
    const array normed = DeepSeekV41RMSNorm::apply(product, keyNorm, epsilon);
    const array rotated = DeepSeekV41Rotary::applyTrailing(normed, positions, table, false);
    return DeepSeekV4FP4ActivationReference::roundTripWithHadamard(rotated, nullptr, validateFiniteness);
}

array indexQueries(const array& queryLatent, const BlockFP8Weights& queryWeight, std::int64_t heads,
                   std::int64_t headDimension, const std::vector<std::int64_t>& positions,
                   const DeepSeekV41RotaryTable& table, DeepSeekV4PhaseAccounting* accounting,
                   bool validateFiniteness) {
    using namespace tensor;
    const auto T = static_cast<std::int64_t>(positions.size());
    if (queryLatent.ndim() != 2 || queryLatent.shape(0) != T || heads <= 0 || headDimension <= 0)
        throw DeepSeekV41Error::configuration(
            "index queries need [tokens, q_lora_rank] and one position per token; got " +
            v41ops::shapeText(queryLatent) + " and " + textIndexer(T) + " positions");
    // Refused before the product: the reshape to [T, H, Dh] below needs exactly H·Dh outputs.
    const auto outputs = checkedMultiply(heads, headDimension);
    if (!outputs || queryWeight.outFeatures() != *outputs)
        throw DeepSeekV41Error::configuration("the index query weight has " + textIndexer(queryWeight.outFeatures()) +
                                              " outputs, not " + textIndexer(heads) + " heads x " +
                                              textIndexer(headDimension) + " dimensions");
    const array product = DeepSeekV41FP8Linear::apply(queryLatent, queryWeight, {}, accounting, validateFiniteness);
    const array shaped =
        reshape(product, {static_cast<int>(T), static_cast<int>(heads), static_cast<int>(headDimension)});
    const array rotated = DeepSeekV41Rotary::applyTrailing(shaped, positions, table, false);
    return DeepSeekV4FP4ActivationReference::roundTripWithHadamard(rotated, nullptr, validateFiniteness);
}

Scores score(const array& hidden, const array& queries, const array& keys, const array& weightsProjection,
             std::int64_t headDimension) {
    using namespace tensor;
    const bool agree = queries.ndim() == 3 && keys.ndim() == 2 && hidden.ndim() == 2 && weightsProjection.ndim() == 2 &&
                       headDimension > 0 && keys.shape(1) == headDimension && hidden.shape(0) == queries.shape(0) &&
                       weightsProjection.shape(0) == queries.shape(1) && weightsProjection.shape(1) == hidden.shape(1);
    if (!agree)
        throw DeepSeekV41Error::configuration("index scoring shapes do not agree: hidden " + v41ops::shapeText(hidden) +
                                              ", queries " + v41ops::shapeText(queries) + ", keys " +
                                              v41ops::shapeText(keys) + ", weights_proj " +
                                              v41ops::shapeText(weightsProjection));
    const std::int64_t heads = queries.shape(1);
    const float c = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDimension))) *
                    static_cast<float>(1.0 / std::sqrt(static_cast<double>(heads)));
    const array w = throughBFloat16(matmul(astype(hidden, float32), transpose(astype(weightsProjection, float32))));
    const array headWeights = astype(multiply(w, array(c, float32)), bfloat16);
    const array raw = astype(einsum("thd,kd->thk", {astype(queries, float32), astype(keys, float32)}), bfloat16);
    const array weighted = throughBFloat16(
        multiply(maximum(astype(raw, float32), array(0.0f, float32)), expand_dims(astype(headWeights, float32), -1)));
    return Scores{headWeights, raw, astype(sum(weighted, 1), bfloat16)};
}

array indexScores(const array& hidden, const array& queries, const array& keys, const array& weightsProjection,
                  std::int64_t headDimension) {
    return score(hidden, queries, keys, weightsProjection, headDimension).index;
}

std::vector<std::int64_t> reachableCounts(std::int64_t ratio, std::int64_t tokens, std::int64_t start) {
    if (ratio < 1 || tokens < 1 || start < 0)
        throw DeepSeekV41Error::configuration("reachable counts need a positive ratio and token count; got " +
                                              textIndexer(ratio) + ", " + textIndexer(tokens) + ", " +
                                              textIndexer(start));
    std::vector<std::int64_t> counts;
    counts.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) counts.push_back((start + i + 1) / ratio);
    return counts;
}

ScoreRows hostScoreRows(const array& indexScores, const std::vector<std::int64_t>& reachable,
                        DeepSeekV4PhaseAccounting* accounting) {
    if (indexScores.ndim() != 2 || indexScores.shape(0) != static_cast<std::int64_t>(reachable.size()))
        throw DeepSeekV41Error::configuration("index scores " + v41ops::shapeText(indexScores) + " do not match " +
                                              textIndexer(static_cast<std::int64_t>(reachable.size())) + " queries");
    const deepseekV4::ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::lightningIndexer);
    if (accounting != nullptr && accounting->evalCensus() && accounting->evalCensus()->isEnabled())
        accounting->recordEvaluation(DeepSeekV4EvalSite::indexer);
    std::vector<float> values;
    {
        const deepseekV4::PlainCharge wait(accounting, DeepSeekV4PhaseAccounting::Phase::gpuWait);
        values = deepseekV4::hostFloats(indexScores);
    }
    const auto L = static_cast<std::size_t>(indexScores.shape(1));
    ScoreRows rows(reachable.size());
    for (std::size_t i = 0; i < reachable.size(); ++i) {
        rows[i].assign(values.begin() + static_cast<std::ptrdiff_t>(i * L),
                       values.begin() + static_cast<std::ptrdiff_t>((i + 1) * L));
        for (std::size_t j = 0; j < L; ++j)
            if (static_cast<std::int64_t>(j) >= reachable[i]) rows[i][j] = negativeInfinity;
    }
    return rows;
}

std::vector<bool> candidateMaskRow(const std::vector<float>& scores, std::int64_t reachable, std::int64_t topBlocks,
                                   std::int64_t blockSize) {
    const auto N = static_cast<std::int64_t>(scores.size());
    if (N == 0) return {};
    const std::int64_t n = (N + blockSize - 1) / blockSize;
    std::vector<float> best(static_cast<std::size_t>(n), negativeInfinity);
    for (std::int64_t p = 0; p < N; ++p) {
        float& b = best[static_cast<std::size_t>(p / blockSize)];
        if (scores[static_cast<std::size_t>(p)] >= b) b = scores[static_cast<std::size_t>(p)];
    }
    // Truncated toward zero: r = 0 forces block 0 when B ≥ 2 and none when B = 1.
    const std::int64_t forced = (reachable - 1) / blockSize;
    if (forced >= 0 && forced < n) best[static_cast<std::size_t>(forced)] = std::numeric_limits<float>::infinity();
    std::vector<bool> mask(static_cast<std::size_t>(N), false);
    for (const std::int64_t b : topIndices(best, std::min(n, topBlocks))) {
        const float m = best[static_cast<std::size_t>(b)];
        if (std::isnan(m) || m == negativeInfinity) continue;
        for (std::int64_t p = b * blockSize; p < std::min((b + 1) * blockSize, N); ++p)
            mask[static_cast<std::size_t>(p)] = true;
    }
    return mask;
}

CandidateMask candidateMask(const ScoreRows& rows, const std::vector<std::int64_t>& reachable, std::int64_t topBlocks,
                            std::int64_t blockSize) {
    if (topBlocks < 1 || blockSize < 1 || rows.size() != reachable.size())
        throw DeepSeekV41Error::configuration(
            "candidate selection needs positive block parameters and one reachable count per query; got " +
            textIndexer(topBlocks) + ", " + textIndexer(blockSize) + ", " +
            textIndexer(static_cast<std::int64_t>(rows.size())) + " rows and " +
            textIndexer(static_cast<std::int64_t>(reachable.size())) + " counts");
    CandidateMask mask(rows.size());
    tensor::parallel_for(rows.size(), queryGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            mask[i] = candidateMaskRow(rows[i], reachable[i], topBlocks, blockSize);
    });
    return mask;
}

ScoreRows maskRows(const ScoreRows& rows, const std::optional<CandidateMask>& mask) {
    if (!mask) return rows;
    checkMask(rows, mask);
    ScoreRows out = rows;
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t j = 0; j < out[i].size(); ++j)
            if (!(*mask)[i][j]) out[i][j] = negativeInfinity;
    return out;
}

Selection select(const ScoreRows& rows, const std::vector<std::int64_t>& reachable,
                 const std::optional<CandidateMask>& mask, std::int64_t topK, std::int64_t offset) {
    if (topK < 0 || offset < 0 || rows.size() != reachable.size())
        throw DeepSeekV41Error::configuration(
            "index selection needs a nonnegative top-k and offset and one reachable count per query");
    checkMask(rows, mask);
    Selection selection(rows.size());
    tensor::parallel_for(rows.size(), queryGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::vector<float> scores = rows[i];
            if (mask)
                for (std::size_t j = 0; j < scores.size(); ++j)
                    if (!(*mask)[i][j]) scores[j] = negativeInfinity;
            std::vector<std::int64_t> kept = topIndices(scores, topK);
            std::sort(kept.begin(), kept.end());
            for (std::int64_t& p : kept) {
                if (p >= reachable[i]) {
                    p = -1;
                    continue;
                }
                const auto index = checkedAdd(offset, p);
                if (!index) throw DeepSeekV41Error::configuration("compressed cache index overflows Int");
                p = *index;
            }
            selection[i] = std::move(kept);
        }
    });
    return selection;
}

}  // namespace corvane::DeepSeekV41Indexer
