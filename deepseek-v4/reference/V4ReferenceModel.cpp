/*
 * Runs the reference model one token at a time and drives it through a prompt and decode steps.
 * The constructor reads the layer and head weights; routed experts and embedding rows are read
 * when a token needs them. In append, one row of M streams passes through the layers, whose
 * attention and feed-forward halves mix the streams into one input, run their branch and merge the
 * result back. Layers keep the attention inputs of earlier positions, so tokens must come in
 * sequence order and a new sequence needs a new model. runV4ReferenceProbe builds such a model and
 * collects its logits, picks and smallest margins.
 */
#include "deepseek-v4/reference/V4ReferenceModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "deepseek-v4/reference/V4ReferenceFeedForward.hpp"

namespace corvane::v4reference {

namespace {

// Decoded routed-expert values kept per layer before the layer's expert cache is emptied.
constexpr std::size_t expertValuesPerLayer = std::size_t{24} << 20;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The first row fixes the width, and later rows must match it. Values are stored row after row, so
// appending at the end leaves the earlier rows where they are in the index order.
void appendRow(Matrix& m, const std::vector<double>& row) {
    if (m.rows == 0) m.cols = static_cast<std::int64_t>(row.size());
    if (static_cast<std::int64_t>(row.size()) != m.cols) throw std::invalid_argument("reference row widths differ");
    m.values.insert(m.values.end(), row.begin(), row.end());
    ++m.rows;
}

std::vector<double> product(const Matrix& w, const std::vector<double>& x) {
    if (static_cast<std::int64_t>(x.size()) != w.cols) throw std::invalid_argument("reference product widths differ");
    std::vector<double> y(at(w.rows));
    for (std::int64_t r = 0; r < w.rows; ++r) {
        double sum = 0;
        // Row r starts at r·cols, so the inner loop can walk the row by pointer.
        const double* row = &w.values[at(r * w.cols)];
        for (std::int64_t c = 0; c < w.cols; ++c) sum += row[c] * x[at(c)];
        y[at(r)] = sum;
    }
    return y;
}

// The vector is passed as a single row, so the blocks of 128 are counted from its first element.
std::vector<double> fp8Rounded(const std::vector<double>& x) {
    return fp8RoundTrip(Matrix{1, static_cast<std::int64_t>(x.size()), x}, 128).values;
}

// A block-FP8 linear: the activation rounded through E4M3 in blocks of 128, times the matrix.
std::vector<double> fp8Linear(const Matrix& w, const std::vector<double>& x) { return product(w, fp8Rounded(x)); }

// The nearest bfloat16 value (8 significant bits, ties to even); zero and non-finite values stay.
double nearestBF16(double v) {
    if (v == 0 || !std::isfinite(v)) return v;
    int exponent = 0;
    const double mantissa = std::frexp(v, &exponent);  // |mantissa| in [0.5, 1)
    // Scaling the mantissa by 2^8 puts it between 128 and 256 in magnitude, where rounding to an
    // integer keeps 8 bits. For v = 1.00390625 the scaled mantissa is 128.5, which goes to the
    // even 128 and gives 1.0. Ties go to even under the default floating-point rounding mode,
    // which nearbyint follows.
    return std::ldexp(std::nearbyint(std::ldexp(mantissa, 8)), exponent - 8);
}

// A product computed in bfloat16: inputs and result rounded to bfloat16.
std::vector<double> bf16Product(const Matrix& w, const std::vector<double>& x) {
    // The sums inside the product stay in double, so rounding happens once on the inputs and once
    // on each finished sum, not on partial sums.
    std::vector<double> rounded(x.size());
    std::transform(x.begin(), x.end(), rounded.begin(), nearestBF16);
    std::vector<double> y = product(w, rounded);
    std::transform(y.begin(), y.end(), y.begin(), nearestBF16);
    return y;
}

std::vector<double> normed(const std::vector<double>& x, const std::vector<double>& weight, double eps) {
    return rmsNorm(Matrix{1, static_cast<std::int64_t>(x.size()), x}, weight, eps).values;
}

// The split of one half of a layer with the input made from it. The pre weights are used up in
// making the input; the post weights and the combination must be kept until hyperMerge folds the
// branch result back.
struct PreMix {
    HyperSplit split;
    std::vector<double> input;  // [H]
};

}  // namespace

// The weights of one layer together with its growing attention history. Most matrices are filled
// by the constructor and then stay fixed, while append adds rows to the attention inputs and fills
// the expert cache. Members for the compressor, the indexer, the bias and the token table stay
// empty in layers that do not use them.
struct V4ReferenceModel::Layer {
    std::int64_t index = 0;
    std::int64_t ratio = 0;
    bool hashRouted = false;
    std::vector<double> attentionNorm, queryNorm;
    Matrix queryA, queryB, keyValue, outputA, outputB;
    Matrix compressorValue, compressorGate, indexQuery, indexWeights, indexCompressorValue, indexCompressorGate;
    Matrix attentionFunction, ffnFunction, router;
    std::vector<double> attentionScale, attentionBase, ffnScale, ffnBase, ffnNorm, bias;
    std::vector<std::vector<std::int64_t>> tokenTable;
    ExpertWeights shared;
    std::map<std::int64_t, ExpertWeights> experts;
    // Counts the doubles held in the expert cache, so it must be reset whenever the cache is
    // cleared.
    std::size_t expertValues = 0;
    CompressedLayer attention;  // its inputs grow one row per position

    // Returns the decoded expert from the cache, reading it from the checkpoint on a miss. The
    // reference is good until a later call empties the cache, so use it before asking for another
    // expert.
    const ExpertWeights& expert(const V4ReferenceCheckpoint& checkpoint, std::int64_t e) {
        const auto found = experts.find(e);
        if (found != experts.end()) return found->second;
        const std::string base = "layers." + std::to_string(index) + ".ffn.experts." + std::to_string(e) + ".";
        // The members are gate, up, down, which are stored as w1, w3, w2; the names are therefore
        // not in numeric order.
        ExpertWeights w{checkpoint.mxfp4(base + "w1"), checkpoint.mxfp4(base + "w3"), checkpoint.mxfp4(base + "w2")};
        const std::size_t values = w.gate.values.size() + w.up.values.size() + w.down.values.size();
        // The cap is 24·2^20 = 25,165,824 doubles, or 192 MiB per layer. The whole cache is
        // dropped rather than single experts, and the new expert is then stored even if it alone
        // exceeds the cap. It is still in the local w at this point, so clearing does not touch
        // it.
        if (expertValues + values > expertValuesPerLayer) {
            experts.clear();
            expertValues = 0;
        }
        expertValues += values;
        return experts.emplace(e, std::move(w)).first->second;
    }
};

// Loads everything but the routed experts and the embedding. The checkpoint cannot be copied, so
// the model refers to the caller's object, which must outlive it because append keeps reading from
// it.
V4ReferenceModel::V4ReferenceModel(const V4ReferenceCheckpoint& checkpoint, V4ReferenceFault fault)
    : checkpoint_(checkpoint), fault_(fault) {
    const V4ReferenceConfig& c = checkpoint.config();
    for (std::int64_t l = 0; l < c.layers; ++l) {
        auto layer = std::make_unique<Layer>();
        Layer& L = *layer;
        const std::string p = "layers." + std::to_string(l) + ".";
        L.index = l;
        // The ratio decides which parts a layer has: 0 means neither compressor nor indexer, any
        // positive value adds the compressor, and exactly 4 adds the indexer too. The
        // configuration must hold a ratio for each layer.
        L.ratio = c.ratios[at(l)];
        L.hashRouted = l < c.hashLayers;
        L.attentionNorm = checkpoint.vector(p + "attn_norm.weight");
        L.queryA = checkpoint.blockFP8(p + "attn.wq_a");
        L.queryNorm = checkpoint.vector(p + "attn.q_norm.weight");
        L.queryB = checkpoint.blockFP8(p + "attn.wq_b");
        L.keyValue = checkpoint.blockFP8(p + "attn.wkv");
        L.outputA = checkpoint.blockFP8(p + "attn.wo_a");
        L.outputB = checkpoint.blockFP8(p + "attn.wo_b");
        L.attentionFunction = checkpoint.plain(p + "hc_attn_fn");
        L.attentionScale = checkpoint.vector(p + "hc_attn_scale");
        L.attentionBase = checkpoint.vector(p + "hc_attn_base");
        L.ffnNorm = checkpoint.vector(p + "ffn_norm.weight");
        L.router = checkpoint.plain(p + "ffn.gate.weight");
        // The first hashLayers layers take their experts from a table indexed by token id and have
        // no bias; the others have a bias and no table. With hashLayers = 3, layers 0 to 2 use the
        // table.
        if (L.hashRouted)
            L.tokenTable = checkpoint.tokenTable(p + "ffn.gate.tid2eid");
        else
            L.bias = checkpoint.vector(p + "ffn.gate.bias");
        // The shared expert is stored in block FP8, unlike the routed ones, which is why append
        // computes it with fp8Linear. The w1, w3, w2 order again matches gate, up, down.
        L.shared = {checkpoint.blockFP8(p + "ffn.shared_experts.w1"), checkpoint.blockFP8(p + "ffn.shared_experts.w3"),
                    checkpoint.blockFP8(p + "ffn.shared_experts.w2")};
        L.ffnFunction = checkpoint.plain(p + "hc_ffn_fn");
        L.ffnScale = checkpoint.vector(p + "hc_ffn_scale");
        L.ffnBase = checkpoint.vector(p + "hc_ffn_base");

        CompressedLayer& a = L.attention;
        a.heads = c.heads;
        a.headDimension = c.headDimension;
        a.ropeDimension = c.ropeDimension;
        a.window = c.window;
        a.ratio = L.ratio;
        a.indexHeads = c.indexHeads;
        a.indexHeadDimension = c.indexHeadDimension;
        a.indexTopK = c.indexTopK;
        a.epsilon = c.normEpsilon;
        // The sliding-window layers rotate without the long-context correction, with the rope theta;
        // the compressed ones with the correction and the compression rope theta.
        a.frequencies = L.ratio == 0
                            ? rotaryFrequencies(c.ropeDimension, 0, c.ropeTheta, c.ropeFactor, c.betaFast, c.betaSlow)
                            : rotaryFrequencies(c.ropeDimension, c.ropeOriginalLength, c.compressionRopeTheta,
                                                c.ropeFactor, c.betaFast, c.betaSlow);
        a.keyValueNorm = checkpoint.vector(p + "attn.kv_norm.weight");
        a.sinks = checkpoint.vector(p + "attn.attn_sink");
        if (L.ratio > 0) {
            a.compressorPositionalBias = checkpoint.plain(p + "attn.compressor.ape");
            a.compressorNorm = checkpoint.vector(p + "attn.compressor.norm.weight");
            L.compressorValue = checkpoint.plain(p + "attn.compressor.wkv.weight");
            L.compressorGate = checkpoint.plain(p + "attn.compressor.wgate.weight");
        }
        if (L.ratio == 4) {
            L.indexQuery = checkpoint.blockFP8(p + "attn.indexer.wq_b");
            L.indexWeights = checkpoint.plain(p + "attn.indexer.weights_proj.weight");
            a.indexCompressorPositionalBias = checkpoint.plain(p + "attn.indexer.compressor.ape");
            a.indexCompressorNorm = checkpoint.vector(p + "attn.indexer.compressor.norm.weight");
            L.indexCompressorValue = checkpoint.plain(p + "attn.indexer.compressor.wkv.weight");
            L.indexCompressorGate = checkpoint.plain(p + "attn.indexer.compressor.wgate.weight");
        }
        layers_.push_back(std::move(layer));
    }
    headFunction_ = checkpoint.plain("hc_head_fn");
    headScale_ = checkpoint.vector("hc_head_scale");
    headBase_ = checkpoint.vector("hc_head_base");
    finalNorm_ = checkpoint.vector("norm.weight");
    // This fault sets the weights of the final norm to ones; rmsNorm itself still runs inside
    // headLogits.
    if (fault_ == V4ReferenceFault::droppedNorm) std::fill(finalNorm_.begin(), finalNorm_.end(), 1.0);
    head_ = checkpoint.plain("head.weight");
}

// Defaulted here because destroying the layers needs the complete Layer type, which is defined
// above.
V4ReferenceModel::~V4ReferenceModel() = default;

// Computes the logits that follow one more token. The result depends on the tokens appended before
// it through the rows kept in each layer's attention inputs. The token and position checks come
// before any row is added, so a token refused by them leaves the history unchanged.
V4ReferencePosition V4ReferenceModel::append(std::int64_t token) {
    const V4ReferenceConfig& c = checkpoint_.config();
    if (token < 0 || token >= c.vocabularySize)
        throw std::invalid_argument("reference token id outside the vocabulary");
    if (positions_ >= c.maximumPositions) throw std::invalid_argument("reference positions exceed the maximum");
    const std::int64_t M = c.multiplicity, H = c.hiddenSize, t = positions_;
    V4ReferencePosition out;

    // The embedding row in every stream.
    const std::vector<double> embedded = checkpoint_.plainRows("embed.weight", token, 1).values;
    Matrix residual = Matrix::zeros(1, M * H);
    // Stream s occupies the values from s·H up to (s + 1)·H. With H = 8, stream 2 starts at value
    // 16.
    for (std::int64_t s = 0; s < M; ++s) std::copy(embedded.begin(), embedded.end(), residual.values.begin() + s * H);

    // Captures residual by reference, so the call for the feed-forward half sees the streams as
    // already merged by the attention half. Computing both mixes up front would give the second
    // half stale streams.
    const auto preMix = [&](const Matrix& function, const std::vector<double>& scale, const std::vector<double>& base) {
        PreMix mix{sinkhorn(hyperMixes(residual, function, c.normEpsilon), scale, base, M, c.sinkhornIterations,
                            c.hyperEpsilon),
                   {}};
        mix.input = hyperInput(residual, mix.split.pre, M).values;
        return mix;
    };

    for (std::size_t layerIndex = 0; layerIndex < layers_.size(); ++layerIndex) {
        Layer& L = *layers_[layerIndex];
        // Three of the faults act in this one layer, whereas swappedExperts acts in all layers and
        // droppedNorm was applied while loading.
        const bool faultLayer = static_cast<std::int64_t>(layerIndex) == v4ReferenceFaultLayer;
        // Attention half.
        const PreMix attentionMix = preMix(L.attentionFunction, L.attentionScale, L.attentionBase);
        const std::vector<double> xn = normed(attentionMix.input, L.attentionNorm, c.normEpsilon);
        // The query goes through a low-rank pair, queryA then queryB, with a norm between them.
        // The normed middle vector qn also feeds the index query below.
        const std::vector<double> qn = normed(fp8Linear(L.queryA, xn), L.queryNorm, c.normEpsilon);
        CompressedLayer& a = L.attention;
        // Each input matrix in use gains exactly one row per token, which keeps row t of all of
        // them on the same position. An input skipped here would shift its later rows against the
        // others.
        appendRow(a.queries, fp8Linear(L.queryB, qn));
        appendRow(a.windowKeyValues, fp8Linear(L.keyValue, xn));
        if (L.ratio > 0) {
            appendRow(a.compressorValues, product(L.compressorValue, xn));
            appendRow(a.compressorScores, product(L.compressorGate, xn));
        }
        if (L.ratio == 4) {
            appendRow(a.indexQueries, fp8Linear(L.indexQuery, qn));
            appendRow(a.indexHeadWeights, bf16Product(L.indexWeights, xn));
            appendRow(a.indexCompressorValues, product(L.indexCompressorValue, xn));
            appendRow(a.indexCompressorScores, product(L.indexCompressorGate, xn));
        }
        // The inputs now hold t + 1 rows, and the new token is row t. The results are read back at
        // that same index, not at 0.
        a.firstQuery = t;
        const CompressedLayerOutput attended = compressedAttention(a);
        out.indexMargin = std::min(out.indexMargin, attended.indexMargins[at(t)]);
        // Grouped output: each group's heads through its rows of wo_a, then wo_b.
        const std::vector<double> o = fp8Rounded(attended.attention.row(t));
        const std::int64_t groups = c.outputGroups, groupWidth = (c.heads / groups) * c.headDimension;
        // The rows of outputA are shared out evenly among the groups, and its columns span one
        // group's heads. With 8 heads of dimension 4, 2 groups and 6 rows, groupWidth is 16 and
        // rank is 3: group 1 reads values 16 to 31 and writes results 3 to 5.
        const std::int64_t rank = L.outputA.rows / groups;
        std::vector<double> grouped(at(L.outputA.rows));
        for (std::int64_t g = 0; g < groups; ++g)
            for (std::int64_t r = 0; r < rank; ++r) {
                double sum = 0;
                for (std::int64_t j = 0; j < groupWidth; ++j)
                    sum += L.outputA.at(g * rank + r, j) * o[at(g * groupWidth + j)];
                grouped[at(g * rank + r)] = sum;
            }
        const std::vector<double> y = fp8Linear(L.outputB, grouped);
        // The merge needs the streams as they were before this half, together with the split
        // computed from them, so residual is replaced only here.
        residual = hyperMerge(Matrix{1, H, y}, residual, attentionMix.split.post, attentionMix.split.combination, M);

        // Feed-forward half.
        const PreMix ffnMix = preMix(L.ffnFunction, L.ffnScale, L.ffnBase);
        const double ffnEpsilon =
            faultLayer && fault_ == V4ReferenceFault::widenedNormEpsilon ? c.normEpsilon * 100 : c.normEpsilon;
        const std::vector<double> fn = normed(ffnMix.input, L.ffnNorm, ffnEpsilon);
        // The router must have one row per expert for the product to fill this shape.
        const Matrix logits{1, c.experts, product(L.router, fn)};
        std::vector<std::vector<std::int64_t>> hashIds;
        // In a hash-routed layer the token id picks the experts, not the hidden state. The logits
        // are still computed and passed to route, along with an empty bias; in other layers
        // hashIds is the empty one.
        if (L.hashRouted) {
            if (token >= static_cast<std::int64_t>(L.tokenTable.size()))
                throw std::invalid_argument("reference token id outside the token-to-expert table");
            hashIds.push_back(L.tokenTable[at(token)]);
        }
        const RouterChoice choice =
            route(logits, L.bias, hashIds, c.expertsPerToken, c.normalizeWeights, c.routingScale);
        // The margins can be empty, in which case the layer leaves the running minimum alone.
        if (!choice.margins.empty()) out.routerMargin = std::min(out.routerMargin, choice.margins[0]);
        std::vector<double> branch(at(H), 0.0);
        for (std::size_t j = 0; j < choice.ids[0].size(); ++j) {
            const std::int64_t e = choice.ids[0][j];
            if (e < 0 || e >= c.experts) throw std::invalid_argument("reference expert id outside the experts");
            // The swap fault exchanges experts 0 and 1 through 1 - e and leaves ids from 2 up
            // unchanged. The slot keeps its weight, so the weights are applied to the wrong
            // expert's output.
            std::int64_t stored = fault_ == V4ReferenceFault::swappedExperts && e < 2 ? 1 - e : e;
            // Replaces the expert in the first slot by the lowest id that the token was not routed
            // to: for a choice of {0, 1, 5} that is expert 2. The weight of the slot stays.
            if (faultLayer && j == 0 && fault_ == V4ReferenceFault::swappedUnroutedExpert) {
                stored = 0;
                while (std::find(choice.ids[0].begin(), choice.ids[0].end(), stored) != choice.ids[0].end()) ++stored;
            }
            const std::vector<double> routed = swiGLUExpert(L.expert(checkpoint_, stored), fn, c.swiGLULimit);
            double weight = choice.weights.at(0, static_cast<std::int64_t>(j));
            if (faultLayer && j == 0 && fault_ == V4ReferenceFault::scaledExpert) weight *= 1.02;
            for (std::int64_t h = 0; h < H; ++h) branch[at(h)] += weight * routed[at(h)];
        }
        // This is the formula of swiGLUExpert written out, because here the input of each of the
        // three products is rounded through FP8, including the gated vector before the down
        // matrix. The routed experts above use unrounded inputs.
        std::vector<double> gate = fp8Linear(L.shared.gate, fn);
        std::vector<double> up = fp8Linear(L.shared.up, fn);
        for (std::size_t i = 0; i < gate.size(); ++i) {
            double g = gate[i], u = up[i];
            if (c.swiGLULimit > 0) {
                g = std::min(g, c.swiGLULimit);
                u = std::clamp(u, -c.swiGLULimit, c.swiGLULimit);
            }
            gate[i] = g / (1 + std::exp(-g)) * u;
        }
        const std::vector<double> shared = fp8Linear(L.shared.down, gate);
        for (std::int64_t h = 0; h < H; ++h) branch[at(h)] += shared[at(h)];
        residual = hyperMerge(Matrix{1, H, branch}, residual, ffnMix.split.post, ffnMix.split.combination, M);
    }

    const HeadOutput head =
        headLogits(residual, headFunction_, headScale_, headBase_, M, c.hyperEpsilon, c.normEpsilon, finalNorm_, head_);
    out.logits = head.logits.values;
    out.id = head.ids[0];
    out.topGap = head.topGaps[0];
    out.largestMagnitude = head.largestMagnitude;
    // Advanced last, since t must name the current position throughout the call.
    ++positions_;
    return out;
}

// Feeds the prompt, then records a prediction and appends a token decodeSteps times, and records
// one last prediction. A prompt of 3 ids with 2 decode steps appends 5 tokens and yields 3 entries
// in ids, topGaps and logits. The positions used, here 5, must fit within the configured maximum.
V4ReferenceProbe runV4ReferenceProbe(const V4ReferenceCheckpoint& checkpoint, const std::vector<std::int64_t>& prompt,
                                     std::int64_t decodeSteps, const std::vector<std::int64_t>& forced,
                                     V4ReferenceFault fault) {
    if (prompt.empty()) throw std::invalid_argument("reference probe prompt is empty");
    // An empty forced list means greedy decoding, so the length is checked only when ids are
    // given.
    if (!forced.empty() && static_cast<std::int64_t>(forced.size()) < decodeSteps)
        throw std::invalid_argument("reference probe has fewer forced ids than decode steps");
    V4ReferenceModel model(checkpoint, fault);
    V4ReferenceProbe probe;
    V4ReferencePosition last;
    // The router and index margins cover all appended positions, prompt included, while the logits
    // margin below covers the recorded predictions alone.
    const auto note = [&](const V4ReferencePosition& p) {
        probe.margins.router = std::min(probe.margins.router, p.routerMargin);
        probe.margins.index = std::min(probe.margins.index, p.indexMargin);
    };
    for (const std::int64_t id : prompt) {
        last = model.append(id);
        note(last);
    }
    for (std::int64_t step = 0;; ++step) {
        // The gap is taken relative to the largest logit magnitude: a gap of 0.5 with a magnitude
        // of 20 gives 0.025. All-zero logits count as a gap of 0, which avoids dividing 0 by 0.
        const double gap = last.largestMagnitude == 0 ? 0.0 : last.topGap / last.largestMagnitude;
        probe.ids.push_back(last.id);
        probe.topGaps.push_back(gap);
        probe.logits.push_back(last.logits);
        probe.margins.logits = std::min(probe.margins.logits, gap);
        // Leaving after the recording and before the append gives the last prediction its entry
        // without spending another position on it.
        if (step == decodeSteps) break;
        // Forced ids change what the model is fed, not what is recorded: probe.ids still holds the
        // model's own picks.
        last = model.append(forced.empty() ? last.id : forced[static_cast<std::size_t>(step)]);
        note(last);
    }
    return probe;
}

}  // namespace corvane::v4reference
