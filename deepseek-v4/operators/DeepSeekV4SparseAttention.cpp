/*
 * Computes attention in which each token sees only its listed key rows plus one sink per head, the
 * rows serving as both keys and values. attend checks the arguments and walks the tokens through
 * eachToken, doing the arithmetic either for all heads at once or head by head. attendOneToken
 * handles a single token on the host, reading rows from several caches as if they were joined,
 * without joining them. In the array paths the sink joins the softmax denominator but adds no
 * value, so a token's weights sum to less than 1. The environment switches are exposed for
 * callers; attend itself takes its choices as arguments.
 */
#include "deepseek-v4/operators/DeepSeekV4SparseAttention.hpp"

#include <cmath>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/SlidingWindowRows.hpp"
#include "deepseek-arithmetic/SparseKeyRows.hpp"
#include "experts/accounting/EnvironmentSwitch.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/kernels/OneTokenAttention.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4SparseAttention {

namespace {

using tensor::array;

[[noreturn]] void refuseSparseAttention(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)});
}

bool switchOn(const std::map<std::string, std::string>& environment, const char* key) {
    const auto found = environment.find(key);
    // A switch is on unless its value is exactly "0": an unset variable, an empty one and "false"
    // all count as on.
    return found == environment.end() || found->second != "0";
}

void checkCommon(const array& queries, const array& kv, const array& sinks, const DeepSeekV4IndexLists& indices,
                 float scale) {
    if (!sparseAttentionArgumentsFit(queries, kv, sinks, indices.size(), scale))
        refuseSparseAttention("sparse attention queries, shared KV, sinks, indices, or scale are invalid");
}

// The token's key rows in list order, −1 skipped; refuses rows outside the cache and repeats.
std::vector<std::int32_t> keyRows(const std::vector<std::int64_t>& list, std::size_t token, std::int64_t rows) {
    std::vector<std::int32_t> keys;
    // Handing over refuseSparseAttention makes a bad list surface as the same attention error as
    // the other checks.
    forEachSparseKeyRow(list, static_cast<std::int64_t>(token), rows, refuseSparseAttention,
                        [&](std::size_t, std::int32_t row) { keys.push_back(row); });
    return keys;
}

array gather(const array& kv, const std::vector<std::int32_t>& keys) {
    const array index(keys.data(), {static_cast<int32_t>(keys.size())}, tensor::int32);
    // Rows are taken before the cast, so only the selected ones are converted to float32.
    return tensor::astype(tensor::take(kv, index, 0), tensor::float32);
}

// Row i with the first axis dropped; despite the name, attendPerHead uses it to pick one head.
array tokenRow(const array& a, int i) { return tensor::squeeze(rowRange(a, i, i + 1), 0); }

}  // namespace

// Reads the given map on every call, unlike the two functions below, which keep the process's
// value.
Switches Switches::fromEnvironment(const std::map<std::string, std::string>& environment) {
    return Switches{switchOn(environment, batchHeadsVariable), switchOn(environment, hoistGatherVariable)};
}

bool batchHeads() {
    // Read once, on the first call; later changes to the process environment have no effect.
    // hoistGather does the same.
    static const bool value = switchOn(environmentSwitch::processEntry(batchHeadsVariable), batchHeadsVariable);
    return value;
}

bool hoistGather() {
    static const bool value = switchOn(environmentSwitch::processEntry(hoistGatherVariable), hoistGatherVariable);
    return value;
}

namespace {

// The shared token loop: checks, then per token its key rows (zeros [H, D] when it lists none) and
// `attendToken(keys, q)` with q the token's float32 queries [H, D]; the results stacked.
template <typename AttendToken>
array eachToken(const array& queries, const array& kv, const array& sinks, const DeepSeekV4IndexLists& indices,
                float scale, AttendToken&& attendToken) {
    // Runs before any token is visited, so kv's first axis is read only after the arguments have
    // passed.
    checkCommon(queries, kv, sinks, indices, scale);
    return eachSparseToken(
        queries, indices.size(), [&](std::size_t i) { return keyRows(indices[i], i, kv.shape(0)); }, attendToken);
}

array attendBatchedHeads(const array& queries, const array& kv, const array& sinks, const DeepSeekV4IndexLists& indices,
                         float scale) {
    using namespace tensor;
    // Shaped [H, 1] so that it can stand as one extra column beside the [H, N] logits.
    const array sinkColumn = reshape(astype(sinks, float32), {sinks.shape(0), 1});
    const array scaleValue(scale, float32);
    return eachToken(queries, kv, sinks, indices, scale, [&](const std::vector<std::int32_t>& keys, const array& q) {
        const array g = gather(kv, keys);
        // [1, N, D] times [H, 1, D], summed over D, gives one logit per head and key, [H, N]. The
        // scale applies to these logits and not to the sinks.
        const array logits = multiply(sum(multiply(expand_dims(g, 0), expand_dims(q, 1)), -1), scaleValue);
        // The maximum includes the sink. Subtracting it keeps each exponential at 1 or below and
        // makes the largest exactly 1, so nothing overflows and the denominator is at least 1.
        const array top = max(concatenate({logits, sinkColumn}, -1), -1, true);
        const array w = exp(subtract(logits, top));
        const array denominator = add(sum(w, -1, true), exp(subtract(sinkColumn, top)));
        // The rows are summed with their raw weights and divided once at the end. One key with
        // logit 0 against a sink of 0 has weight 1 and denominator 2, so the result is half that
        // row.
        return divide(sum(multiply(expand_dims(g, 0), expand_dims(w, -1)), 1), denominator);
    });
}

array attendPerHead(const array& queries, const array& kv, const array& sinks, const DeepSeekV4IndexLists& indices,
                    bool hoist, float scale) {
    using namespace tensor;
    const array sinks32 = astype(sinks, float32);
    const array scaleValue(scale, float32);
    return eachToken(queries, kv, sinks, indices, scale, [&](const std::vector<std::int32_t>& keys, const array& q) {
        std::optional<array> hoisted;
        // With hoist the rows are gathered once per token; otherwise each head gathers them again.
        // The values are the same either way.
        if (hoist) hoisted = gather(kv, keys);
        std::vector<array> perHead;
        for (int h = 0; h < queries.shape(1); ++h) {
            const array g = hoisted ? *hoisted : gather(kv, keys);
            const array qh = tokenRow(q, h);
            const array sink = tokenRow(expand_dims(sinks32, -1), h);  // [1]
            const array logits = multiply(sum(multiply(g, qh), -1), scaleValue);
            const array top = max(concatenate({logits, sink}, 0));
            const array w = exp(subtract(logits, top));
            // Both terms are scalars here: the squeeze drops the sink's single axis so that the
            // quotient keeps the shape [D].
            const array denominator = add(sum(w), squeeze(exp(subtract(sink, top)), 0));
            perHead.push_back(divide(sum(multiply(g, expand_dims(w, -1)), 0), denominator));
        }
        return stack(perHead, 0);
    });
}

}  // namespace

array attend(const array& queries, const array& kv, const array& sinks, const DeepSeekV4IndexLists& indices,
             bool batched, bool hoist, DeepSeekV4PhaseAccounting* accounting, float scale) {
    const deepseekV4::ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::sparseAttention);
    // hoist matters only head by head, since the batched path already gathers once per token.
    return batched ? attendBatchedHeads(queries, kv, sinks, indices, scale)
                   : attendPerHead(queries, kv, sinks, indices, hoist, scale);
}

array attendOneToken(const array& queries, const std::vector<CacheRows>& caches, const array& sinks,
                     const std::vector<std::int64_t>& list, DeepSeekV4PhaseAccounting* accounting, float scale) {
    using namespace tensor;
    const deepseekV4::ExclusiveCharge charge(accounting, DeepSeekV4PhaseAccounting::Phase::sparseAttention);
    std::int64_t total = 0;
    // Each condition guards the next, so axes are read only once the rank is known to be right.
    bool valid = queries.ndim() == 3 && queries.shape(0) == 1 && queries.shape(1) > 0 && queries.shape(2) > 0 &&
                 sinks.ndim() == 1 && sinks.shape(0) == queries.shape(1) && std::isfinite(scale) && scale > 0 &&
                 !caches.empty();
    for (const CacheRows& c : caches) {
        // Once valid is false the cache is not inspected, and total adds up only accepted row
        // counts. A cache may hold more rows than c.rows; the excess is not addressable from the
        // list.
        valid = valid && c.keyValues.ndim() == 2 && c.keyValues.shape(1) == queries.shape(2) && c.rows >= 0 &&
                c.rows <= c.keyValues.shape(0);
        if (valid) total += c.rows;
    }
    if (!valid || total < 1)
        refuseSparseAttention("sparse attention queries, shared KV, sinks, indices, or scale are invalid");
    // List entries count through the caches as if stacked: with 4 and 3 rows, entries 0 to 3 fall
    // in the first and 4 to 6 in the second.
    const std::vector<std::int32_t> keys = keyRows(list, 0, total);
    const int heads = queries.shape(1);
    const int width = queries.shape(2);
    // With no keys the softmax would hold only the sink, which carries no value, so the result is
    // zero.
    if (keys.empty()) return zeros({1, heads, width}, float32);

    // Each cache's selected rows, counted from its own first row, in the list's order.
    std::vector<std::vector<std::int64_t>> selected(caches.size());
    // Subtracts the row counts of earlier caches until the row fits. With caches of 4 and 3 rows,
    // the list 5, 1, 6 gives row 1 in the first and rows 1, 2 in the second. keyRows has refused
    // rows at or beyond total, so the walk ends inside a cache, and caches with no rows are
    // stepped over.
    for (const std::int32_t key : keys) {
        std::int64_t row = key;
        std::size_t part = 0;
        while (row >= caches[part].rows) row -= caches[part++].rows;
        selected[part].push_back(row);
    }
    // Slot 0 holds the queries, slot 1 the sinks and slot i + 2 cache i. The vector also keeps
    // these arrays alive while the kernel reads their memory, which must be contiguous for the
    // plain row stride used below.
    std::vector<array> held{contiguous(astype(queries, float32)), contiguous(astype(sinks, float32))};
    for (const CacheRows& c : caches) {
        const Dtype t = c.keyValues.dtype();
        // These three types are passed on as stored, with no conversion of the whole cache; others
        // are cast to float32 first.
        const bool stored = t == float32 || t == bfloat16 || t == float16;
        held.push_back(contiguous(stored ? c.keyValues : astype(c.keyValues, float32)));
    }
    // Must come before the data pointers are taken, as arrays may still be unevaluated.
    eval(held);
    // Sized up front because segments point at its elements; growing it later would leave those
    // pointers dangling.
    std::vector<kernels::CacheRows> rows(caches.size());
    std::vector<kernels::AttentionSegment> segments;
    for (std::size_t i = 0; i < caches.size(); ++i) {
        // A cache with nothing selected contributes no segment.
        if (selected[i].empty()) continue;
        const array& kv = held[i + 2];
        // The pointer is passed as bytes, with the dtype beside it to tell how they are to be
        // read.
        rows[i] = kernels::CacheRows{kv.data<std::uint8_t>(), kv.dtype(), width, 0};
        segments.push_back(kernels::AttentionSegment{std::span<const kernels::CacheRows>(&rows[i], 1), rows[i],
                                                     caches[i].rows, selected[i]});
    }
    const std::int64_t keyWidths[1] = {width};
    const kernels::OneTokenAttentionShape shape{heads, 1, keyWidths, width, scale};
    kernels::OneTokenAttentionOptions options;
    options.sinks = held[1].data<float>();
    // Asks for the same order as the array paths: weighted sum first, one division afterwards.
    options.divideAfterSum = true;
    // Sized for the keys of all segments together, not for the largest one.
    std::vector<float> scratch(
        static_cast<std::size_t>(kernels::oneTokenAttentionScratchFloats(shape, static_cast<int64_t>(keys.size()))));
    std::vector<float> out(static_cast<std::size_t>(heads) * static_cast<std::size_t>(width));
    kernels::oneTokenAttention(shape, held[0].data<float>(), width, segments, options, scratch, out.data(), width);
    return array(out.data(), {1, heads, width}, float32);
}

}  // namespace corvane::DeepSeekV4SparseAttention
