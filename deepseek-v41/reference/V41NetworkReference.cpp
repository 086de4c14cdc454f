/*
 * Runs the whole network on doubles, from token ids to logits, rounding to bfloat16 or float32 at
 * chosen points. A caller gets a state from start() and passes it to extend(), which sends the new
 * tokens through the blocks and leaves the last token's logits in the state. The state carries the
 * token ids and each block's normed attention inputs, so attention is recomputed over the whole
 * sequence while the rest handles just the new positions. Block weights are loaded on first use
 * and kept; routed experts are read again for each use. The options can plant deliberate faults
 * that alter weights or an epsilon.
 */
#include "deepseek-v41/reference/V41NetworkReference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "deepseek-v41/reference/MixingRoutingReference.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "deepseek-v41/reference/V41Quantization.hpp"

namespace corvane::v41reference {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// For a very negative x the exponential overflows to infinity and the result is 0, not NaN.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

Matrix roundedToBF16(Matrix m) {
    for (double& v : m.values) v = roundToBF16(v);
    return m;
}

// Copies rows [first, first + count); the range must lie inside the matrix, as it is not checked.
Matrix rowsOf(const Matrix& m, std::int64_t first, std::int64_t count) {
    return Matrix{count, m.cols,
                  std::vector<double>(m.values.begin() + first * m.cols, m.values.begin() + (first + count) * m.cols)};
}

// An empty target takes its width from the first rows appended. Later rows must have that same
// width, or the row-major indexing would break.
void appendRows(Matrix& into, const Matrix& rows) {
    if (into.rows == 0) into.cols = rows.cols;
    into.values.insert(into.values.end(), rows.values.begin(), rows.values.end());
    into.rows += rows.rows;
}

// Single-digit blocks are padded to two digits: 7 gives layers07 and 12 gives layers12. Tensor
// names use the unpadded number.
std::string unitOf(std::int64_t block) {
    return std::string(block < 10 ? "layers0" : "layers") + std::to_string(block);
}

}  // namespace

// The decoded weights of one block, without its routed experts, which feedForward reads from disk
// as needed. Matrices that the block's role does not call for stay empty.
struct V41NetworkReference::BlockWeights {
    std::string unit;
    AttentionBlockReference attention;
    std::vector<double> attentionFunction, attentionBase, attentionScale;
    std::vector<double> feedForwardFunction, feedForwardBase, feedForwardScale;
    std::vector<double> attentionNorm, feedForwardNorm;
    Matrix gate;
    std::vector<double> gateBias;
    Matrix sharedGate, sharedDown, sharedUp;
    // Index choosers (full and reindex blocks).
    Matrix indexQueryUp, indexWeights;
    // Key-value sources (full blocks).
    Matrix compressorKeyValue, compressorGate, indexKey;
    std::vector<double> compressorNorm, indexKeyNorm;
    // Engram blocks.
    Matrix engramKeyValue, engramQuery, engramKey;
};

// Reads the configuration and the global tensors, and fails early if they disagree. The hash and
// the later checks use geometry_, so it must be initialised before hash_.
V41NetworkReference::V41NetworkReference(const std::filesystem::path& folder, V41NetworkOptions options)
    : folder_(folder),
      options_(options),
      geometry_(V41ReferenceGeometry::read(folder)),
      hash_(geometry_.engramLayers.empty() ? V41ReferenceEngramHash{} : V41ReferenceEngramHash::read(folder)),
      files_(folder) {
    embedding_ = files_.plain("global00", "embed.weight");
    head_ = files_.plain("global00", "head.weight");
    finalNorm_ = files_.plain("global00", "norm.weight").values;
    // This planted fault replaces the learned weights of the final norm by ones.
    if (options_.fault == V41ReferenceFault::droppedNorm) std::fill(finalNorm_.begin(), finalNorm_.end(), 1.0);
    // Because the embedding has exactly one row per vocabulary entry, the id check in runBlocks is
    // enough to keep the embedding lookup in range.
    if (embedding_.rows != geometry_.vocabulary || embedding_.cols != geometry_.hidden ||
        head_.rows != embedding_.rows || head_.cols != embedding_.cols ||
        static_cast<std::int64_t>(finalNorm_.size()) != geometry_.hidden) {
        throw std::runtime_error("the embedding, head and final norm do not match the configuration");
    }
    // The lists must match in order as well as content: the position that the geometry gives for a
    // block is used as an index into the hash's rows.
    if (!geometry_.engramLayers.empty() && hash_.layerIDs != geometry_.engramLayers) {
        throw std::runtime_error("generator.json hashes other Engram blocks than the configuration names");
    }
    // The slots start out null; block() fills them.
    blocks_.resize(at(geometry_.layers));
}

// The returned reference stays valid as long as this object does, since the slot owns the weights
// and blocks_ is not resized after construction.
const V41NetworkReference::BlockWeights& V41NetworkReference::block(std::int64_t b) const {
    // Loaded on first use; the reference is used from one thread.
    std::shared_ptr<const BlockWeights>& slot = blocks_[at(b)];
    if (slot) return *slot;
    auto w = std::make_shared<BlockWeights>();
    w->unit = unitOf(b);
    const std::string prefix = "layers." + std::to_string(b) + ".";
    // For block 7 these helpers read the unit layers07 and prepend "layers.7." to the name. The
    // first two read plain tensors, the third block-FP8 ones; a name passed to the wrong helper is
    // not found or not decodable.
    const auto plain = [&](const char* name) { return files_.plain(w->unit, prefix + name); };
    const auto vector = [&](const char* name) { return plain(name).values; };
    const auto matrix = [&](const char* name) { return files_.blockMatrix(w->unit, prefix + name); };
    AttentionBlockReference& a = w->attention;
    a.heads = geometry_.heads;
    a.headDimension = geometry_.headDimension;
    a.windowSize = geometry_.window;
    a.outputGroups = geometry_.outputGroups;
    a.epsilon = geometry_.normEpsilon;
    a.frequencies = geometry_.frequencies(b);
    a.queryDown = matrix("attn.wq_a.weight");
    a.queryUp = matrix("attn.wq_b.weight");
    a.keyValue = matrix("attn.wkv.weight");
    a.outputDown = roundedToBF16(matrix("attn.wo_a.weight"));  // the model reads wo_a as bfloat16
    a.outputUp = matrix("attn.wo_b.weight");
    a.queryNorm = vector("attn.q_norm.weight");
    a.keyValueNorm = vector("attn.kv_norm.weight");
    a.sinks = vector("attn.attn_sink");
    a.bfloat16Input = true;  // the normed attention input is bfloat16, like the stream
    w->attentionFunction = vector("hc_attn_fn");
    w->attentionBase = vector("hc_attn_base");
    w->attentionScale = vector("hc_attn_scale");
    w->feedForwardFunction = vector("hc_ffn_fn");
    w->feedForwardBase = vector("hc_ffn_base");
    w->feedForwardScale = vector("hc_ffn_scale");
    w->attentionNorm = vector("attn_norm.weight");
    w->feedForwardNorm = vector("ffn_norm.weight");
    w->gate = plain("ffn.gate.weight");
    w->gateBias = vector("ffn.gate.bias");
    w->sharedGate = matrix("ffn.shared_experts.w1.weight");
    w->sharedDown = matrix("ffn.shared_experts.w2.weight");
    w->sharedUp = matrix("ffn.shared_experts.w3.weight");
    const BlockRole role = geometry_.role(b);
    // Full and reindex blocks choose rows themselves and need the index query weights. Full blocks
    // also produce the compressed rows, so they load the compressor and the index key below.
    if (role == BlockRole::full || role == BlockRole::reindex) {
        w->indexQueryUp = matrix("attn.indexer.wq_b.weight");
        w->indexWeights = plain("attn.indexer.weights_proj.weight");
    }
    if (role == BlockRole::full) {
        w->compressorKeyValue = plain("attn.compressor.wkv.weight");
        // With a ratio of 1 the gate tensor is not read and the matrix stays empty.
        if (geometry_.ratios[at(b)] > 1) w->compressorGate = plain("attn.compressor.wgate.weight");
        w->compressorNorm = vector("attn.compressor.norm.weight");
        w->indexKey = plain("attn.indexer.wk.weight");
        w->indexKeyNorm = vector("attn.indexer.k_norm.weight");
    }
    if (geometry_.engramLayer(b)) {
        w->engramKeyValue = matrix("engram.wkv.weight");
        w->engramQuery = plain("engram.q_weight");
        w->engramKey = plain("engram.k_weight");
    }
    // The slot is filled last, so a load that throws leaves it null and the next call starts
    // again.
    slot = std::move(w);
    return *slot;
}

// The input histories begin with zero rows but the right width, and the margins begin at infinity
// so that the first real margin replaces them.
V41NetworkState V41NetworkReference::start() const {
    V41NetworkState state;
    state.attentionInputs.assign(at(geometry_.layers), Matrix{0, geometry_.hidden, {}});
    state.smallestRouterMargin = infinity;
    state.smallestIndexMargin = infinity;
    return state;
}

// Takes the normed rows x [T, H] and returns the routed experts plus the shared expert, [T, H]. It
// lowers smallestMargin to the closest routing decision seen and stores the expert ids of the last
// row in lastChoice, so x needs at least one row.
Matrix V41NetworkReference::feedForward(std::int64_t b, const Matrix& x, double& smallestMargin,
                                        std::vector<std::int64_t>& lastChoice) const {
    const BlockWeights& w = block(b);
    const std::int64_t T = x.rows, H = x.cols, E = geometry_.experts, k = geometry_.expertsPerToken;
    const double L = geometry_.swiGLULimit;
    // x is bfloat16, and so is every expert product: the products keep their input's type and are
    // widened to float32 only afterwards.
    const auto prepare = [&](const Matrix& m) { return options_.referenceFP8Activations ? fp8RoundTrip(m, 32) : m; };
    // The gate is capped from above only, since the sigmoid already drives very negative values
    // towards zero, while up is clamped on both sides. With a limit of 10, g = 12, u = -15 and
    // weight 0.5 become 10 · σ(10) · -10 · 0.5 ≈ -49.998, which rounds to -50 in bfloat16.
    const auto clamped = [&](double g, double u, double weight) {
        if (L > 0) {
            g = std::min(g, L);
            u = std::min(std::max(u, -L), L);
        }
        return roundToBF16(g * sigmoid(g) * u * weight);
    };
    Matrix logits = multiplyTransposed(x, w.gate);
    // The logits are rounded before routing, so the ranking and the margins are those of float32
    // values.
    for (double& v : logits.values) v = roundToFloat32(v);
    const RouterChoice choice = routeTokens(logits.values, T, E, w.gateBias, k, true, geometry_.routeScale);
    for (const double m : choice.relativeMargins) smallestMargin = std::min(smallestMargin, m);
    lastChoice = choice.ids.back();
    const V41PlantedFault& planted = options_.planted;
    const bool plantedHere = planted.kind != V41PlantedFault::Kind::none && planted.block == b;
    const Matrix prepared = prepare(x);
    Matrix routed = Matrix::zeros(T, H);
    // Expert by expert: each expert's weights are decoded once for all the tokens that chose it.
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, double>>> users;
    // If token 0 chose experts 5 and 2 and token 1 chose 2, the map holds 2 for both tokens and 5
    // for token 0. The map iterates by ascending id, which fixes the order in which contributions
    // are summed.
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t j = 0; j < k; ++j)
            users[choice.ids[at(t)][at(j)]].push_back({t, choice.weights[at(t)][at(j)]});
    for (const auto& [expert, tokens] : users) {
        // Routing is left as it was; the fault changes only which stored weights are read. Experts
        // 0 and 1 trade places here, and the planted pair below does the same for two chosen ids
        // in one block.
        std::int64_t stored = options_.fault == V41ReferenceFault::swappedExperts && expert < 2 ? 1 - expert : expert;
        if (plantedHere && planted.kind == V41PlantedFault::Kind::swappedPair) {
            if (expert == planted.expert) stored = planted.other;
            if (expert == planted.other) stored = planted.expert;
        }
        const Matrix gate = files_.expert(w.unit, "w1", stored);
        Matrix down = files_.expert(w.unit, "w2", stored);
        const Matrix up = files_.expert(w.unit, "w3", stored);
        if (plantedHere && planted.kind == V41PlantedFault::Kind::scaledExpert && expert == planted.expert) {
            // Makes this expert's down weights, and so its output before rounding, 2% larger.
            for (double& v : down.values) v *= 1.02;
        }
        for (const auto& [t, weight] : tokens) {
            // The rows come from prepared, the input after the optional FP8 round trip, whereas
            // the router above saw x itself.
            const Matrix row = rowsOf(prepared, t, 1);
            const Matrix g = roundedToBF16(multiplyTransposed(row, gate));
            const Matrix u = roundedToBF16(multiplyTransposed(row, up));
            Matrix h{1, g.cols, std::vector<double>(at(g.cols))};
            for (std::int64_t i = 0; i < g.cols; ++i)
                h.values[at(i)] = clamped(g.values[at(i)], u.values[at(i)], weight);
            // The routing weight is already inside h, so the output is added without further
            // scaling. Each expert's output is rounded to bfloat16, but the running sum stays in
            // double.
            const Matrix y = roundedToBF16(multiplyTransposed(prepare(h), down));
            for (std::int64_t d = 0; d < H; ++d) routed.at(t, d) += y.values[at(d)];
        }
    }
    // The shared expert takes the unprepared input: with FP8 activations on, the whole product
    // goes through fp8Linear instead of a separate round trip.
    const auto sharedProduct = [&](const Matrix& in, const Matrix& weight) {
        return roundedToBF16(options_.referenceFP8Activations ? fp8Linear(in, weight) : multiplyTransposed(in, weight));
    };
    const Matrix g = sharedProduct(x, w.sharedGate);
    const Matrix u = sharedProduct(x, w.sharedUp);
    Matrix h = Matrix::zeros(g.rows, g.cols);
    // The shared expert serves every token with weight 1, using the same clamps as the routed
    // ones.
    for (std::size_t i = 0; i < h.values.size(); ++i) h.values[i] = clamped(g.values[i], u.values[i], 1.0);
    const Matrix shared = sharedProduct(h, w.sharedDown);
    // Routed sum and shared output are added in double and rounded once, which is the first
    // rounding the routed sum receives.
    for (std::size_t i = 0; i < routed.values.size(); ++i)
        routed.values[i] = roundToBF16(routed.values[i] + shared.values[i]);
    return routed;
}

// Appends ids to the state and runs blocks [0, stopBefore) on them. The result is [T·M, H] with
// channel m of new token t in row t·M + m. If finalPre is given, it receives the weights with
// which the next contraction of that stream must be made.
Matrix V41NetworkReference::runBlocks(V41NetworkState& state, const std::vector<std::int64_t>& ids,
                                      std::int64_t stopBefore, std::vector<double>* finalPre) const {
    const V41ReferenceGeometry& g = geometry_;
    const std::int64_t M = g.multiplicity, H = g.hidden;
    const auto n0 = static_cast<std::int64_t>(state.ids.size());
    const auto T = static_cast<std::int64_t>(ids.size());
    // All ids are checked before the state changes, so an id outside the vocabulary leaves the
    // state untouched.
    for (const std::int64_t id : ids)
        if (id < 0 || id >= g.vocabulary)
            throw std::runtime_error("token id " + std::to_string(id) + " is outside the vocabulary");
    state.ids.insert(state.ids.end(), ids.begin(), ids.end());
    const std::int64_t N = n0 + T;
    // The hash runs over the whole sequence, old tokens included, so its result is indexed by
    // absolute position n0 + t below.
    const std::vector<std::vector<std::vector<std::int64_t>>> engramRows =
        g.engramLayers.empty() ? std::vector<std::vector<std::vector<std::int64_t>>>{} : hash_.rows(state.ids);

    Matrix stream = Matrix::zeros(T * M, H);
    std::vector<double> pre(at(T * M), 0.0);
    // All M channels start as copies of the embedding, and the first contraction weights are 1, 0,
    // 0, and so on. The first block therefore contracts to the embedding itself, not to M times
    // it.
    for (std::int64_t t = 0; t < T; ++t) {
        pre[at(t * M)] = 1.0;
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t d = 0; d < H; ++d) stream.at(t * M + m, d) = embedding_.at(ids[at(t)], d);
    }
    // Both maps are keyed by source block and rebuilt in each call, because the sources recompute
    // their rows from the full input history.
    std::map<std::int64_t, Matrix> published, latents;
    std::vector<std::vector<std::int64_t>> choice;             // the last index step's rows per position
    std::optional<std::vector<std::vector<bool>>> candidates;  // the candidate source's mask
    // Index choices are made again for all positions in each call, so this margin restarts. The
    // router margin is not reset, since feedForward sees each position once.
    state.smallestIndexMargin = infinity;
    for (std::int64_t b = 0; b < stopBefore; ++b) {
        const BlockWeights& w = block(b);
        if (const auto layer = g.engramLayer(b)) {
            // The table rows of one token are laid end to end in a single row: 3 decoded rows of 8
            // values give 24 columns.
            Matrix rows{T, 0, {}};
            for (std::int64_t t = 0; t < T; ++t) {
                const Matrix decoded = files_.engramRows(w.unit, engramRows[at(n0 + t)][*layer]);
                rows.cols = decoded.rows * decoded.cols;
                rows.values.insert(rows.values.end(), decoded.values.begin(), decoded.values.end());
            }
            EngramInputs in{stream, rows, w.engramKeyValue, w.engramQuery, w.engramKey, M, g.normEpsilon, {}, true};
            stream = roundedToBF16(engram(in));
        }
        // The coefficients are computed from the stream as it enters the attention step. A.post
        // and A.combination are applied after attention, and A.pre is held back for the
        // feed-forward contraction.
        const MixCoefficients A = mixCoefficients(stream.values, T, M, H, w.attentionFunction, w.attentionScale,
                                                  w.attentionBase, g.sinkhornIterations, g.hyperEpsilon, g.normEpsilon);
        // The planted epsilon reaches the two branch norms of this block only; the mixing
        // coefficients and the other norms keep the configured value.
        const bool epsilonPlanted =
            options_.planted.kind == V41PlantedFault::Kind::normEpsilon && options_.planted.block == b;
        const double branchEpsilon = epsilonPlanted ? options_.planted.epsilonFactor * g.normEpsilon : g.normEpsilon;
        // This contraction uses pre from the previous block's feed-forward mixing, or the initial
        // weights in block 0, not A.pre. Contraction weights are thus always one step behind;
        // using A.pre here would change the network.
        Matrix a = roundedToBF16(Matrix{T, H, contractStream(stream.values, pre, T, M, H)});
        a = roundedToBF16(rmsNorm(a, w.attentionNorm, branchEpsilon));
        // The new rows must be appended before X is read, so that X covers all N positions,
        // earlier calls included.
        appendRows(state.attentionInputs[at(b)], a);
        const Matrix& X = state.attentionInputs[at(b)];

        // The block's attention over the whole sequence; the new positions' rows are kept.
        const BlockRole role = g.role(b);
        // Chooses the index rows for all N positions and stores them in choice. Queries come from
        // the chooser, keys and latents from the source block. Depending on the block, the search
        // publishes a candidate pool, is restricted to the published one, or is unrestricted.
        const auto chooseWith = [&](const BlockWeights& chooser, const Matrix& chooserInput, std::int64_t source) {
            const BlockWeights& s = block(source);
            CandidateMasking masking;
            if (g.isCandidateSource(b)) {
                masking.topBlocks = g.candidateTopKBlocks;
                masking.blockSize = g.candidateBlockSize;
            } else if (g.usesCandidates(b) && options_.candidateMask) {
                if (!candidates)
                    throw std::runtime_error("block " + std::to_string(b) +
                                             " is after the candidate source and no pool was published");
                // The pointer refers into candidates, which must not change while indexChoices
                // runs. It is replaced below only in the candidate source, where this pointer was
                // not set.
                masking.within = &*candidates;
            }
            const std::vector<IndexChoice> choices = indexChoices(
                chooserInput, queryLatent(chooser.attention, chooserInput), latents.at(source), g.ratios[at(source)],
                s.indexKey, s.indexKeyNorm, chooser.indexQueryUp, chooser.indexWeights, g.indexHeads,
                g.indexHeadDimension, g.normEpsilon, chooser.attention.frequencies,
                std::vector<std::int64_t>(at(N), g.indexTopK), true, &masking);
            if (g.isCandidateSource(b)) candidates = std::move(masking.published);
            // The old choice is dropped whole. It lives outside the block loop, so later
            // compressed blocks that do not choose for themselves reuse the latest one.
            choice.clear();
            for (const IndexChoice& c : choices) {
                choice.push_back(c.rows);
                state.smallestIndexMargin = std::min(state.smallestIndexMargin, c.margin);
            }
        };
        Matrix out;
        // A window-only block gets no compressed rows and no choices; choice itself stays as it
        // was for later blocks.
        if (role == BlockRole::windowOnly) {
            out = attentionBlock(w.attention, X, Matrix::zeros(0, 0), {});
        } else {
            const std::optional<std::int64_t> source = g.keyValueSource(b);
            if (!source) throw std::runtime_error("compressed block " + std::to_string(b) + " has no key-value source");
            // A full block stores its latents and published rows before the lookups below, so it
            // can serve as its own source. Both are built from the full history X with the same
            // compressor weights.
            if (role == BlockRole::full) {
                const std::int64_t r = g.ratios[at(b)];
                latents[b] = compressorOutput(X, r, w.compressorKeyValue, w.compressorGate, w.compressorNorm,
                                              g.normEpsilon, true);
                published[b] = publishedCompressedRows(X, r, w.compressorKeyValue, w.compressorGate, w.compressorNorm,
                                                       g.normEpsilon, w.attention.frequencies, true);
            }
            if (!published.count(*source))
                throw std::runtime_error("block " + std::to_string(b) + " reads a source that published nothing");
            if (role == BlockRole::full || role == BlockRole::reindex) chooseWith(w, X, *source);
            out = attentionBlock(w.attention, X, published.at(*source), choice);
        }
        // With 5 earlier tokens and 1 new one, attention returns 6 rows and row 5 alone goes on;
        // the stream holds no rows for earlier positions.
        const Matrix outNew = rowsOf(out, n0, T);
        // The residual is the stream that produced A, before attention.
        Matrix s1 =
            roundedToBF16(Matrix{T * M, H, expandStream(outNew.values, stream.values, A.post, A.combination, T, M, H)});
        // The feed-forward step repeats the pattern with its own coefficients, computed from the
        // stream after attention.
        const MixCoefficients F =
            mixCoefficients(s1.values, T, M, H, w.feedForwardFunction, w.feedForwardScale, w.feedForwardBase,
                            g.sinkhornIterations, g.hyperEpsilon, g.normEpsilon);
        // Here the weights held back from the attention step are used, while F.pre waits for the
        // next block.
        Matrix f = roundedToBF16(Matrix{T, H, contractStream(s1.values, A.pre, T, M, H)});
        f = roundedToBF16(rmsNorm(f, w.feedForwardNorm, branchEpsilon));
        // Sizes the list on first use; later calls leave it as it is.
        state.lastChoices.resize(at(g.layers));
        const Matrix y = feedForward(b, f, state.smallestRouterMargin, state.lastChoices[at(b)]);
        stream = roundedToBF16(Matrix{T * M, H, expandStream(y.values, s1.values, F.post, F.combination, T, M, H)});
        // Carried to the next block, or through finalPre to the final contraction in extend.
        pre = F.pre;
    }
    if (finalPre != nullptr) *finalPre = pre;
    return stream;
}

// Adds one or more tokens and replaces state.logits with those that follow the last of them; no
// logits are computed for the other new positions.
void V41NetworkReference::extend(V41NetworkState& state, const std::vector<std::int64_t>& ids) const {
    if (ids.empty()) throw std::runtime_error("an extension needs at least one token");
    const std::int64_t M = geometry_.multiplicity, H = geometry_.hidden;
    std::vector<double> pre;
    const Matrix stream = runBlocks(state, ids, geometry_.layers, &pre);
    const auto T = static_cast<std::int64_t>(ids.size());
    // Keeps the M channel rows of the last token: with T = 3 and M = 4 these are rows 8 to 11. The
    // contraction weights are cut to the same token.
    const std::vector<double> lastStream(stream.values.begin() + (T - 1) * M * H, stream.values.end());
    const std::vector<double> lastPre(pre.begin() + (T - 1) * M, pre.end());
    const Matrix hidden = roundedToBF16(Matrix{1, H, contractStream(lastStream, lastPre, 1, M, H)});
    const Matrix normed = roundedToBF16(rmsNorm(hidden, finalNorm_, geometry_.normEpsilon));
    Matrix logits = multiplyTransposed(normed, head_);
    for (double& v : logits.values) v = roundToFloat32(v);
    state.logits = std::move(logits.values);
}

// Starts from a fresh state, so ids is the full sequence. Block 0 returns the embeddings repeated
// over the channels, and a block number equal to the layer count returns the stream after the last
// block.
Matrix V41NetworkReference::streamBefore(const std::vector<std::int64_t>& ids, std::int64_t block) const {
    if (block < 0 || block > geometry_.layers) throw std::runtime_error("no block " + std::to_string(block));
    V41NetworkState state = start();
    return runBlocks(state, ids, block, nullptr);
}

// The comparison is strict, so a tie goes to the lowest id: {1, 3, 3} gives 1. A NaN or infinity
// throws, even when it comes after the best value.
std::int64_t greedyChoice(const std::vector<double>& logits) {
    if (logits.empty()) throw std::runtime_error("cannot choose a token from no logits");
    double best = -infinity;
    std::int64_t chosen = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!std::isfinite(logits[i]))
            throw std::runtime_error("logit " + std::to_string(i) + " is not finite; refusing to choose a token");
        if (logits[i] > best) {
            best = logits[i];
            chosen = static_cast<std::int64_t>(i);
        }
    }
    return chosen;
}

// Records steps + 1 choices: one after the prompt and one after each step, so steps = 2 gives 3
// ids from 2 single-token extensions. In a forced run the forced ids are fed in, but run.ids still
// holds what the model would have chosen.
V41GreedyRun runGreedy(const V41NetworkReference& reference, const std::vector<std::int64_t>& prompt,
                       std::int64_t steps, const std::vector<std::int64_t>& forced) {
    if (prompt.empty()) throw std::runtime_error("a greedy run needs at least one prompt token");
    if (!forced.empty() && static_cast<std::int64_t>(forced.size()) < steps)
        throw std::runtime_error("a forced run needs at least one forced id per step");
    V41GreedyRun run;
    V41NetworkState state = reference.start();
    reference.extend(state, prompt);
    // Each extension restarts the state's index margin, so the minimum over the run is kept here.
    double indexMargin = state.smallestIndexMargin;
    for (std::int64_t step = 0;; ++step) {
        const std::int64_t id = greedyChoice(state.logits);
        double second = -infinity, largest = 0;
        // Finds the best logit other than the chosen one and the largest magnitude. For logits 8,
        // 6 and -10 the margin is (8 - 6) / 10 = 0.2; a tie gives 0, as do a single logit and
        // logits that are all zero.
        for (std::size_t i = 0; i < state.logits.size(); ++i) {
            largest = std::max(largest, std::fabs(state.logits[i]));
            if (static_cast<std::int64_t>(i) != id) second = std::max(second, state.logits[i]);
        }
        const double top = state.logits[at(id)];
        run.topMargins.push_back(largest > 0 && std::isfinite(second) ? (top - second) / largest : 0.0);
        run.ids.push_back(id);
        run.logits.push_back(state.logits);
        // Stops before extending, so the last recorded choice is not fed back.
        if (step == steps) break;
        reference.extend(state, {forced.empty() ? id : forced[at(step)]});
        indexMargin = std::min(indexMargin, state.smallestIndexMargin);
    }
    // The state has accumulated this minimum over all extensions, so it needs no tracking in the
    // loop.
    run.smallestRouterMargin = state.smallestRouterMargin;
    run.smallestIndexMargin = indexMargin;
    return run;
}

}  // namespace corvane::v41reference
