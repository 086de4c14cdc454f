// The QSA indexer, group keys, and the sequential and batched passes.
#include "qwen4/operators/Qwen4SparseAttentionPasses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "qwen4/operators/Qwen4CachedAttention.hpp"
#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "qwen4/operators/Qwen4SparseAttentionSelection.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::Qwen4SparseAttention {
namespace {

using tensor::array;

// Runs sparse attention over new tokens, either one at a time or as a batch, and records for each
// token which groups it chose. Both routes project the hidden states, build keys for the groups
// these tokens complete, append to the shared cache and then score groups and attend. Group keys
// must be built before the append, which may trim the raw keys they are averaged from. Scoring
// comes after it, so that a token sees itself and the group it closes. Tokens with no more
// complete groups than the budget attend to all positions up to their own.
[[noreturn]] void failSparseAttentionPasses(std::string message) {
    throw Qwen4SparseAttentionError::configuration(std::move(message));
}

array rowsSparseAttentionPasses(const array& a, int from, int to) {
    tensor::Shape start(static_cast<size_t>(a.ndim()), 0), stop = a.shape();
    start[0] = from;
    stop[0] = to;
    return tensor::slice(a, start, stop);
}

array outputProduct(const array& x, const AffineWeights& w) {
    return tensor::quantized_matmul(x, w.packed(), w.scales(), w.biases(), true, static_cast<int>(w.groupSize()),
                                    static_cast<int>(w.bits()), "affine");
}

std::vector<std::int64_t> positionsFrom(std::int64_t first, std::int64_t count) {
    std::vector<std::int64_t> p(static_cast<size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) p[static_cast<size_t>(i)] = first + i;
    return p;
}

// Group keys of c whole groups from their raw indexer keys [c * G, ID], the first group f.
array groupKeys(const array& raw, std::int64_t f, const Qwen4SparseAttentionGeometry& g,
                const Qwen4SparseAttentionWeights& w, const Qwen4SparseAttentionRotary& rotary) {
    using namespace tensor;
    const int G = static_cast<int>(g.compressRatio()), ID = static_cast<int>(g.indexerHeadDimension());
    const int c = raw.shape(0) / G;
    // Averaged in float32 to limit rounding, then returned to the raw keys' type before the norm.
    const array means = astype(mean(astype(reshape(raw, {c, G, ID}), float32), 1), raw.dtype());
    std::vector<std::int64_t> starts;
    // A group is rotated at its first position, not its middle or end: with ratio 4, group 2 uses
    // position 8.
    for (int i = 0; i < c; ++i) starts.push_back((f + i) * G);
    return rotary.apply(normalize(means, w.indexerKeyNorm, g), starts);
}

// Index queries [n, IH, ID] normed and rotated at their positions, as float32.
array indexQueries(const array& queries, const std::vector<std::int64_t>& positions,
                   const Qwen4SparseAttentionGeometry& g, const Qwen4SparseAttentionWeights& w,
                   const Qwen4SparseAttentionRotary& rotary) {
    return tensor::astype(rotary.apply(normalize(queries, w.indexerQueryNorm, g), positions), tensor::float32);
}

std::vector<float> hostFloats(const array& a) {
    const array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    // The pointer below is valid only once the array has been evaluated, and reading it linearly
    // needs the contiguous layout. The result is a copy, so it outlives the array.
    tensor::eval({dense});
    const float* data = dense.data<float>();
    return std::vector<float>(data, data + dense.size());
}

void select(Row& row, std::span<const float> scores, const Qwen4SparseAttentionGeometry& g) {
    auto chosen = Qwen4SparseAttentionSelection::topGroups(scores, g.budgetGroups(), g.tieRule());
    // Must precede the move, which empties the chosen list.
    row.boundaryGapULPs = Qwen4SparseAttentionSelection::boundaryGapULPs(scores, chosen);
    row.selectedGroups = std::move(chosen);
}

}  // namespace

// Rows without a selection are the tokens that attended densely.
std::int64_t Result::selectedRowCount() const {
    return static_cast<std::int64_t>(
        std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.selectedGroups.has_value(); }));
}

void checkInputs(const array& hidden, const Qwen4SparseAttentionGeometry& geometry,
                 const Qwen4SparseAttentionWeights& weights, const Qwen4SparseAttentionCache& cache) {
    const auto d = hidden.dtype();
    const bool floating = d == tensor::float16 || d == tensor::bfloat16 || d == tensor::float32 ||
                          d == tensor::float64 || d == tensor::complex64;
    // The rank is tested first, so the second extent is not read from a one-dimensional array.
    if (hidden.ndim() != 2 || hidden.shape(0) < 1 || hidden.shape(1) != geometry.hiddenSize() || !floating) {
        failSparseAttentionPasses("hidden states must be [tokens, " + std::to_string(geometry.hiddenSize()) +
                                  "] floating point; got " + qwen4ops::shapeList(hidden.shape()) + " " +
                                  std::string(tensor::dtype_name(d)));
    }
    // The cache's block sizes and raw key trimming follow its own compress ratio, so another
    // geometry would misplace group boundaries.
    if (!(cache.geometry() == geometry)) failSparseAttentionPasses("the cache was made for a different geometry");
    weights.validate(geometry);
}

// Finds how many tokens fit the bound when one token costs 4 * heads * positions. With 16 heads,
// 1000 positions and a bound of 1000000, a token costs 64000 and 15 fit. An overflowing cost or a
// bound below one token gives 1, so the caller's loop still advances.
std::int64_t chunkRows(std::int64_t heads, std::int64_t positions, std::int64_t tokens, std::int64_t bound) {
    std::int64_t perRow = 0, c = 0;
    if (!__builtin_mul_overflow(std::int64_t{4} * heads, positions, &perRow) && perRow > 0) c = bound / perRow;
    return std::max<std::int64_t>(std::min(c, tokens), 1);
}

// Returns one score per query token and group, shaped [n, m], by flattening tokens and heads into
// one matrix product.
array indexerScores(const array& queries, const array& keys, const Qwen4SparseAttentionGeometry& g) {
    using namespace tensor;
    const int n = queries.shape(0), IH = queries.shape(1), ID = queries.shape(2), m = keys.shape(0);
    const array s = matmul(reshape(queries, {n * IH, ID}), transpose(astype(keys, float32), {1, 0}));
    // Negative products are zeroed per head before the sum, so one head cannot cancel another.
    // Head products 3 and -5 at dimension 4 give (3 + 0) / 2 = 1.5.
    const array relu = maximum(reshape(s, {n, IH, m}), array(0.0f, float32));
    const auto root = static_cast<float>(std::sqrt(static_cast<double>(g.indexerHeadDimension())));
    return divide(sum(relu, 1), array(root, float32));
}

// Needs at least one array; a single one skips the join.
array concatenatedFloat32(const std::vector<array>& arrays) {
    const array joined = arrays.size() == 1 ? arrays.front() : tensor::concatenate(arrays, 0);
    return tensor::astype(joined, tensor::float32);
}

// The head is absent when the new rows begin at a group start, as no earlier raw key belongs to
// that group.
array appendingRows(const std::optional<array>& head, const array& tail) {
    return head ? tensor::concatenate({*head, tail}, 0) : tail;
}

Result decode(const array& hidden, const Qwen4SparseAttentionGeometry& geometry,
              const Qwen4SparseAttentionWeights& weights, Qwen4SparseAttentionCache& cache) {
    if (hidden.ndim() != 2 || hidden.shape(0) != 1) {
        failSparseAttentionPasses("decode takes exactly one token, got " + qwen4ops::shapeList(hidden.shape()));
    }
    return step(hidden, geometry, weights, cache);
}

Attended attendOneToken(const OneTokenProjection& one, const Qwen4SparseAttentionGeometry& g,
                        const Qwen4SparseAttentionWeights& w, Qwen4SparseAttentionCache& cache, OneTokenCore core) {
    using namespace tensor;
    const int H = static_cast<int>(g.heads()), D = static_cast<int>(g.headDimension());
    // Read before the append, so this is the new token's own position.
    const std::int64_t G = g.compressRatio(), p = cache.length();
    std::optional<array> completed;
    // True when this token is the last of its group. With ratio 4 and position 7, raw keys 4 to 6
    // come from the cache, the token adds the fourth, and the group index is 8 / 4 - 1 = 1.
    if ((p + 1) % G == 0) {
        const Qwen4SparseAttentionRotary rotary(g);
        const array pending = appendingRows(cache.rawIndexKeys(G * (p / G)), one.rawKeys);
        completed = groupKeys(pending, (p + 1) / G - 1, g, w, rotary);
    }
    cache.append(one.keys, one.values, completed, one.rawKeys);

    Attended out{array(0.0f), Row{p, std::nullopt, std::nullopt}};
    std::optional<std::vector<std::int64_t>> positions;
    if (g.isSparse(p)) {
        // Sparse positions have at least one complete group, so the list to join is not empty.
        const array groups = concatenatedFloat32(cache.groupKeyRows().segments(0, g.completeGroups(p)));
        const array scores = contiguous(indexerScores(one.indexQueries, groups, g));
        // The scores must be evaluated before their data is read on the host, and the local array
        // keeps the memory behind the span alive.
        eval({scores});
        select(out.row, std::span<const float>(scores.data<float>(), scores.size()), g);
        positions = Qwen4SparseAttentionSelection::attendedPositions(p, *out.row.selectedGroups, G);
    }
    // Here the cached blocks are passed on without joining them; absent positions mark a dense
    // token.
    if (core == OneTokenCore::cacheInPlace) {
        out.values = attendCached(one.queries, cache, positions, g);
        return out;
    }
    array K(0.0f), V(0.0f);
    if (positions) {
        K = concatenatedFloat32(cache.keyRows().gather(*positions));
        V = concatenatedFloat32(cache.valueRows().gather(*positions));
    } else {
        K = concatenatedFloat32(cache.keyRows().segments(0, p + 1));
        V = concatenatedFloat32(cache.valueRows().segments(0, p + 1));
    }
    // Keys become [KV, D, m] and values [KV, m, D], so the H / KV query heads of a key-value head
    // share one product. No mask is needed, because the joined rows hold just the attended
    // positions.
    const array s = multiply(matmul(one.queries, transpose(K, {1, 2, 0})), array(g.attentionScale(), float32));
    const array o = matmul(softmax(s, -1, true), transpose(V, {1, 0, 2}));
    out.values = reshape(o, {1, H * D});
    return out;
}

array gatedOutput(const array& attended, const array& gate, tensor::Dtype dtype, const AffineWeights& output) {
    using namespace tensor;
    // The attended values are float32 and go back to the hidden states' type before the gate
    // scales them.
    return outputProduct(multiply(astype(attended, dtype), sigmoid(gate)), output);
}

Result step(const array& hidden, const Qwen4SparseAttentionGeometry& g, const Qwen4SparseAttentionWeights& w,
            Qwen4SparseAttentionCache& cache) {
    checkInputs(hidden, g, w, cache);
    const int T = hidden.shape(0);
    const Qwen4SparseAttentionRotary rotary(g);
    Result result{array(0.0f), {}};
    std::vector<array> outputs;
    for (int t = 0; t < T; ++t) {
        // Read anew in each round, because the previous token's append has moved the length on by
        // one.
        const auto [cosines, sines] = rotary.tableArrays({cache.length()});
        const OneTokenProjection one =
            projectOneToken(rowsSparseAttentionPasses(hidden, t, t + 1), cosines, sines, g, w);
        Attended attended = attendOneToken(one, g, w, cache);
        result.rows.push_back(std::move(attended.row));
        outputs.push_back(gatedOutput(attended.values, one.gate, hidden.dtype(), w.output));
    }
    result.output = outputs.size() == 1 ? outputs.front() : tensor::concatenate(outputs, 0);
    return result;
}

// Handles all tokens with one projection and one append, then restores per-token visibility by
// limiting the scores and masking the attention. The bound affects how many tokens are attended at
// once, not which positions they see.
Result extend(const array& hidden, const Qwen4SparseAttentionGeometry& g, const Qwen4SparseAttentionWeights& w,
              Qwen4SparseAttentionCache& cache, std::int64_t bound) {
    using namespace tensor;
    checkInputs(hidden, g, w, cache);
    if (bound < 1) failSparseAttentionPasses("attention score bound " + std::to_string(bound) + " is not positive");
    const int T = hidden.shape(0), H = static_cast<int>(g.heads()), KV = static_cast<int>(g.keyValueHeads()),
              D = static_cast<int>(g.headDimension());
    const std::int64_t G = g.compressRatio(), L0 = cache.length(), L1 = L0 + T;
    const Qwen4SparseAttentionRotary rotary(g);
    const auto positions = positionsFrom(L0, T);
    const Projected pr = project(hidden, positions, g, w, rotary);

    // With ratio 4, length 6 and 7 new tokens, the group count goes from 1 to 3. Raw keys from
    // position 4 on make 2 + 7 = 9 rows; the first 8 form groups 1 and 2, and position 12 stays in
    // the open group.
    const std::int64_t g0 = L0 / G, g1 = L1 / G;
    std::optional<array> newGroups;
    if (g1 > g0) {
        const array r = appendingRows(cache.rawIndexKeys(g0 * G), pr.rawKeys);
        newGroups = groupKeys(rowsSparseAttentionPasses(r, 0, static_cast<int>((g1 - g0) * G)), g0, g, w, rotary);
    }
    cache.append(pr.keys, pr.values, newGroups, pr.rawKeys);

    Result result{array(0.0f), {}};
    std::vector<std::int32_t> sparseRows;
    std::vector<std::int64_t> sparsePositions;
    for (int t = 0; t < T; ++t) {
        result.rows.push_back(Row{L0 + t, std::nullopt, std::nullopt});
        if (g.isSparse(L0 + t)) {
            sparseRows.push_back(t);
            sparsePositions.push_back(L0 + t);
        }
    }
    // Only sparse tokens are scored, so their queries are picked out first and rotated at their
    // own positions, which need not start at the first token.
    if (!sparseRows.empty()) {
        const array taken =
            take(pr.indexQueries, array(sparseRows.data(), {static_cast<int>(sparseRows.size())}, int32), 0);
        const array q = indexQueries(taken, sparsePositions, g, w, rotary);
        const array k = concatenatedFloat32(cache.groupKeyRows().segments(0, g1));
        const auto scores = hostFloats(indexerScores(q, k, g));
        for (size_t i = 0; i < sparseRows.size(); ++i) {
            // The product covers all groups known after the append, but a token may use just those
            // complete at its position. With ratio 4 and 3 groups, position 8 sees the first 9 / 4
            // = 2; without this cut it could select a group holding later tokens.
            const auto visible = static_cast<size_t>(g.completeGroups(sparsePositions[i]));
            select(result.rows[static_cast<size_t>(sparseRows[i])],
                   std::span<const float>(scores.data() + i * static_cast<size_t>(g1), visible), g);
        }
    }

    const array keys = transpose(concatenatedFloat32(cache.keyRows().segments(0, L1)), {1, 2, 0});
    const array values = transpose(concatenatedFloat32(cache.valueRows().segments(0, L1)), {1, 0, 2});
    const array queries = astype(pr.queries, float32);

    const std::int64_t c = chunkRows(H, L1, T, bound);

    std::vector<array> chunks;
    const int width = static_cast<int>(L1);
    for (int k = 0; k < T; k += static_cast<int>(c)) {
        const int n = std::min(static_cast<int>(c), T - k);
        // One line per token of the chunk and one entry per cached position, starting as all
        // hidden.
        std::vector<std::uint8_t> mask(static_cast<size_t>(n) * static_cast<size_t>(width), 0);
        for (int j = 0; j < n; ++j) {
            const Row& row = result.rows[static_cast<size_t>(k + j)];
            std::uint8_t* line = mask.data() + static_cast<size_t>(j) * static_cast<size_t>(width);
            if (row.selectedGroups) {
                for (const auto p :
                     Qwen4SparseAttentionSelection::attendedPositions(row.position, *row.selectedGroups, G)) {
                    line[p] = 1;
                }
            } else {
                // Dense tokens see positions 0 to their own. With 13 cached positions, a token at
                // 9 opens 10 entries and the 3 later ones stay hidden.
                std::fill(line, line + row.position + 1, std::uint8_t{1});
            }
        }
        // The axes of size 1 spread a token's line over the key-value heads and over the query
        // heads sharing them.
        const array allowed = astype(array(mask.data(), {1, n, 1, width}, uint8), bool_);
        // Moves the key-value head to the front and folds tokens and their H / KV query heads into
        // one axis, to match the keys' layout in a single product.
        const array q =
            reshape(transpose(reshape(rowsSparseAttentionPasses(queries, k, k + n), {n, KV, H / KV, D}), {1, 0, 2, 3}),
                    {KV, n * H / KV, D});
        array s = multiply(matmul(q, keys), array(g.attentionScale(), float32));
        // Minus infinity becomes weight zero in the softmax; a zero score would still receive a
        // share.
        s = where(allowed, reshape(s, {KV, n, H / KV, width}), array(-std::numeric_limits<float>::infinity(), float32));
        const array p = reshape(softmax(s, -1, true), {KV, n * H / KV, width});
        // Undoes the folding, so that a token's heads lie side by side in their original order.
        const array o = reshape(transpose(reshape(matmul(p, values), {KV, n, H / KV, D}), {1, 0, 2, 3}), {n, H * D});
        // Evaluated per chunk, so the work of several chunks does not pile up unevaluated and
        // defeat the bound.
        eval({o});
        chunks.push_back(o);
    }
    const array attended = chunks.size() == 1 ? chunks.front() : concatenate(chunks, 0);
    // The chunks were joined in token order, so row i meets row i of the gate from the batch
    // projection.
    result.output = gatedOutput(attended, pr.gate, hidden.dtype(), w.output);
    return result;
}

}  // namespace corvane::Qwen4SparseAttention
