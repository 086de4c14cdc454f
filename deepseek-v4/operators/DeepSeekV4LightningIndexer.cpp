/*
 * Scores compressed rows against index queries and turns the scores into per-token lists of table
 * indices to attend to. Select takes the matrix that scores returns, brings it to the host, and
 * ranks only the blocks complete at each token's position.
 */
#include "deepseek-v4/operators/DeepSeekV4LightningIndexer.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4LightningIndexer {

namespace {

[[noreturn]] void refuseLightningIndexer(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Indexing{std::move(message)});
}

}  // namespace

// Negative dot products count as zero before weighting: two heads with products 3 and -2 and
// weights 0.5 and 1 score 1.5.
tensor::array scores(const tensor::array& queries, const tensor::array& keys, const tensor::array& weights) {
    using namespace tensor;
    if (queries.ndim() != 3 || queries.shape(0) < 1 || queries.shape(1) < 1 || queries.shape(2) < 1 ||
        keys.ndim() != 2 || keys.shape(1) != queries.shape(2) || weights.ndim() != 2 ||
        weights.shape(0) != queries.shape(0) || weights.shape(1) != queries.shape(1))
        refuseLightningIndexer("index queries, keys, and weights have incompatible geometry");
    // With no keys the result keeps its row count and has zero columns, which select accepts while
    // no block is complete.
    if (keys.shape(0) == 0) return zeros({queries.shape(0), 0}, float32);
    const array logits = einsum("shd,td->sht", {astype(queries, float32), astype(keys, float32)});
    // Weights gain a trailing axis to spread over the keys; summing axis 1 removes the heads and
    // leaves [sequence, keys].
    return sum(multiply(maximum(logits, array(0.0f)), expand_dims(astype(weights, float32), -1)), 1);
}

DeepSeekV4IndexLists select(const tensor::array& scoreMatrix, std::int64_t topK, std::int64_t ratio,
                            std::int64_t position, std::int64_t offset, DeepSeekV4PhaseAccounting* accounting) {
    const deepseekV4::ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::lightningIndexer);
    if (scoreMatrix.ndim() != 2 || scoreMatrix.shape(0) < 1 || topK < 1 || ratio < 1 || position < 0 || offset < 0)
        refuseLightningIndexer("invalid lightning-index selection geometry");
    const std::int64_t rows = scoreMatrix.shape(0);
    if (position > 0 && rows != 1) refuseLightningIndexer("incremental lightning indexing accepts exactly one token");
    const auto end = checkedAdd<std::int64_t>(position, rows);
    if (!end) refuseLightningIndexer("lightning-index end position overflows Int");
    const std::int64_t complete = *end / ratio;
    const std::int64_t columns = scoreMatrix.shape(1);
    // Extra columns are allowed, but ranking covers only the first complete ones.
    if (columns < complete)
        refuseLightningIndexer("score matrix has fewer compressed keys than the sequence position requires");
    // One empty list per token, so callers can still join lists pairwise.
    if (complete == 0) return DeepSeekV4IndexLists(static_cast<std::size_t>(rows));
    const std::int64_t k = std::min(complete, topK);
    const tensor::array scores32 = tensor::astype(scoreMatrix, tensor::float32);
    deepseekV4::timedEval(accounting, DeepSeekV4EvalSite::indexer, {scores32});
    const std::vector<float> host = deepseekV4::hostFloats(scores32);
    // A NaN would break the strict ordering that partial_sort needs.
    for (const float v : host)
        if (std::isnan(v)) refuseLightningIndexer("lightning-index score contains NaN");

    DeepSeekV4IndexLists lists(static_cast<std::size_t>(rows));
    std::vector<std::int64_t> order(static_cast<std::size_t>(complete));
    for (std::int64_t m = 0; m < rows; ++m) {
        // A prompt token sees only blocks finished by its own position: at ratio 4, token 2 sees
        // none, token 3 one and token 7 two.
        const std::int64_t visible = position > 0 ? complete : (m + 1) / ratio;
        const float* row = host.data() + m * columns;
        const auto effective = [&](std::int64_t e) {
            return e >= visible ? -std::numeric_limits<float>::infinity() : row[e];
        };
        std::iota(order.begin(), order.end(), 0);
        // Equal scores go to the lower index, which keeps the order deterministic. Hidden blocks
        // have higher indices than visible ones, so they lose ties even at minus infinity.
        std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](std::int64_t a, std::int64_t b) {
            const float sa = effective(a);
            const float sb = effective(b);
            return sa != sb ? sa > sb : a < b;
        });
        auto& list = lists[static_cast<std::size_t>(m)];
        list.reserve(static_cast<std::size_t>(k));
        for (std::int64_t j = 0; j < k; ++j) {
            const std::int64_t e = order[static_cast<std::size_t>(j)];
            // Keeps all lists k long: with k = 2, one visible block and offset 10, the list is 10,
            // -1.
            if (e >= visible) {
                list.push_back(-1);
                continue;
            }
            const auto entry = checkedAdd<std::int64_t>(offset, e);
            if (!entry) refuseLightningIndexer("lightning cache index overflows Int");
            list.push_back(*entry);
        }
    }
    return lists;
}

}  // namespace corvane::DeepSeekV4LightningIndexer
