/*
 * Computes one layer in float64 from checkpoint weights, as the yardstick for the real blocks.
 * Attention and feed-forward have the same frame: mixes from the incoming stream go through
 * sinkhorn, the streams are combined into one input, a branch is computed, and the result is
 * merged back. The feed-forward half starts from the stream the attention half merged, so their
 * order matters. Small row helpers apply the FP8 or BF16 rounding that a projection needs. The
 * rest supplies the cached checkpoint and turns reference matrices into float32 arrays.
 */
#include "deepseek-v4/layers/tests/ReferenceLayer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "platform/testing/TestArtifactCache.hpp"

namespace corvane::v4test {

using namespace v4reference;

namespace {

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Plain float64 product of w [out, in] with one row; x must hold at least w.cols values.
std::vector<double> product(const Matrix& w, const std::vector<double>& x) {
    std::vector<double> y(at(w.rows));
    for (std::int64_t r = 0; r < w.rows; ++r) {
        double sum = 0;
        for (std::int64_t c = 0; c < w.cols; ++c) sum += w.at(r, c) * x[at(c)];
        y[at(r)] = sum;
    }
    return y;
}

// The row passes through as a one-row matrix, so the rounding of one token's values cannot depend
// on another token.
std::vector<double> fp8Rounded(const std::vector<double>& x) {
    return fp8RoundTrip(Matrix{1, static_cast<std::int64_t>(x.size()), x}, 128).values;
}
// Rounds the input but not the result. Used with the weights read through blockFP8; those read
// through plain get their input unrounded or in BF16.
std::vector<double> fp8Linear(const Matrix& w, const std::vector<double>& x) { return product(w, fp8Rounded(x)); }

double nearestBF16(double v) {
    // frexp leaves the exponent unspecified for infinities and NaN, so they are returned before it
    // is called.
    if (v == 0 || !std::isfinite(v)) return v;
    int exponent = 0;
    const double mantissa = std::frexp(v, &exponent);
    return std::ldexp(std::nearbyint(std::ldexp(mantissa, 8)), exponent - 8);
}
// Rounds on the way in and on the way out, while the sum itself stays in float64, so no rounding
// error builds up between terms.
std::vector<double> bf16Product(const Matrix& w, const std::vector<double>& x) {
    std::vector<double> rounded(x.size());
    std::transform(x.begin(), x.end(), rounded.begin(), nearestBF16);
    std::vector<double> y = product(w, rounded);
    std::transform(y.begin(), y.end(), y.begin(), nearestBF16);
    return y;
}

std::vector<double> normed(const std::vector<double>& x, const std::vector<double>& weight, double eps) {
    return rmsNorm(Matrix{1, static_cast<std::int64_t>(x.size()), x}, weight, eps).values;
}

// The first row appended to an empty matrix fixes the column count; later rows must have that same
// length or the row addressing shifts.
void appendRow(Matrix& m, const std::vector<double>& row) {
    if (m.rows == 0) m.cols = static_cast<std::int64_t>(row.size());
    m.values.insert(m.values.end(), row.begin(), row.end());
    ++m.rows;
}

}  // namespace

std::filesystem::path unitCheckpoint() {
    using namespace v4generator;
    const std::uint64_t seed = v4TinyPresetSeed(V4TinyPreset::unit);
    // Part of the cache key: a new generator version or seed gives a different key, so an older
    // checkpoint is not picked up in its place.
    const std::string inputs = "v" + std::to_string(v4TinyGeneratorVersion) + " unit seed " + std::to_string(seed);
    return testing_support::cachedTestArtifact({"v4-tiny-unit", inputs}, [seed](const std::filesystem::path& folder) {
        generateV4TinyCheckpoint(folder.string(), v4TinyPresetOptions(V4TinyPreset::unit, seed));
    });
}

const V4ReferenceCheckpoint& unitReferenceCheckpoint() {
    // Loaded on the first call and kept until the process ends, so callers may hold the reference.
    static const V4ReferenceCheckpoint checkpoint(unitCheckpoint().string());
    return checkpoint;
}

std::vector<ExpertWeights> routedExperts(const V4ReferenceCheckpoint& checkpoint, std::int64_t layer) {
    std::vector<ExpertWeights> experts;
    for (std::int64_t e = 0; e < checkpoint.config().experts; ++e) {
        const std::string base = "layers." + std::to_string(layer) + ".ffn.experts." + std::to_string(e) + ".";
        // The order is gate, up, down, which in checkpoint names is w1, w3, w2, not numeric order.
        experts.push_back(
            {checkpoint.mxfp4(base + "w1"), checkpoint.mxfp4(base + "w3"), checkpoint.mxfp4(base + "w2")});
    }
    return experts;
}

// The whole sequence is computed in one pass, with no state carried between calls. Tokens are read
// only if the layer lies below the hash-layer count, and then there must be one for each row of
// residual.
ReferenceLayerOutput referenceLayer(const V4ReferenceCheckpoint& checkpoint, std::int64_t layer, const Matrix& residual,
                                    const std::vector<std::int64_t>& tokens) {
    const V4ReferenceConfig& c = checkpoint.config();
    const std::string p = "layers." + std::to_string(layer) + ".";
    const std::int64_t M = c.multiplicity, H = c.hiddenSize, S = residual.rows;
    const std::int64_t ratio = c.ratios[at(layer)];
    const bool hashRouted = layer < c.hashLayers;

    // Attention half.
    const HyperSplit attentionSplit = sinkhorn(
        hyperMixes(residual, checkpoint.plain(p + "hc_attn_fn"), c.normEpsilon), checkpoint.vector(p + "hc_attn_scale"),
        checkpoint.vector(p + "hc_attn_base"), M, c.sinkhornIterations, c.hyperEpsilon);
    const Matrix attentionInput = hyperInput(residual, attentionSplit.pre, M);
    CompressedLayer a;
    a.heads = c.heads;
    a.headDimension = c.headDimension;
    a.ropeDimension = c.ropeDimension;
    a.window = c.window;
    a.ratio = ratio;
    a.indexHeads = c.indexHeads;
    a.indexHeadDimension = c.indexHeadDimension;
    a.indexTopK = c.indexTopK;
    a.epsilon = c.normEpsilon;
    // Uncompressed and compressed layers rotate with different base frequencies, and only
    // compressed ones pass the configured original length.
    a.frequencies = ratio == 0
                        ? rotaryFrequencies(c.ropeDimension, 0, c.ropeTheta, c.ropeFactor, c.betaFast, c.betaSlow)
                        : rotaryFrequencies(c.ropeDimension, c.ropeOriginalLength, c.compressionRopeTheta, c.ropeFactor,
                                            c.betaFast, c.betaSlow);
    a.keyValueNorm = checkpoint.vector(p + "attn.kv_norm.weight");
    a.sinks = checkpoint.vector(p + "attn.attn_sink");
    const Matrix queryA = checkpoint.blockFP8(p + "attn.wq_a"), queryB = checkpoint.blockFP8(p + "attn.wq_b");
    const Matrix keyValue = checkpoint.blockFP8(p + "attn.wkv");
    const std::vector<double> attentionNorm = checkpoint.vector(p + "attn_norm.weight");
    const std::vector<double> queryNorm = checkpoint.vector(p + "attn.q_norm.weight");
    Matrix compressorValue, compressorGate, indexQuery, indexWeights, indexValue, indexGate;
    // Ratios 4 and 128 both have a compressor, but only ratio 4 has an index. The matrices stay
    // empty otherwise, and the row loop repeats these same conditions so that it does not multiply
    // by an empty one.
    if (ratio > 0) {
        a.compressorPositionalBias = checkpoint.plain(p + "attn.compressor.ape");
        a.compressorNorm = checkpoint.vector(p + "attn.compressor.norm.weight");
        compressorValue = checkpoint.plain(p + "attn.compressor.wkv.weight");
        compressorGate = checkpoint.plain(p + "attn.compressor.wgate.weight");
    }
    if (ratio == 4) {
        indexQuery = checkpoint.blockFP8(p + "attn.indexer.wq_b");
        indexWeights = checkpoint.plain(p + "attn.indexer.weights_proj.weight");
        a.indexCompressorPositionalBias = checkpoint.plain(p + "attn.indexer.compressor.ape");
        a.indexCompressorNorm = checkpoint.vector(p + "attn.indexer.compressor.norm.weight");
        indexValue = checkpoint.plain(p + "attn.indexer.compressor.wkv.weight");
        indexGate = checkpoint.plain(p + "attn.indexer.compressor.wgate.weight");
    }
    for (std::int64_t t = 0; t < S; ++t) {
        const std::vector<double> xn = normed(attentionInput.row(t), attentionNorm, c.normEpsilon);
        // The low-rank query is normalized between its two projections and kept, because the index
        // query below starts from the same vector.
        const std::vector<double> qn = normed(fp8Linear(queryA, xn), queryNorm, c.normEpsilon);
        appendRow(a.queries, fp8Linear(queryB, qn));
        appendRow(a.windowKeyValues, fp8Linear(keyValue, xn));
        if (ratio > 0) {
            appendRow(a.compressorValues, product(compressorValue, xn));
            appendRow(a.compressorScores, product(compressorGate, xn));
        }
        if (ratio == 4) {
            appendRow(a.indexQueries, fp8Linear(indexQuery, qn));
            // The one projection here that rounds through BF16; the compressor projections use the
            // normalized input as it is.
            appendRow(a.indexHeadWeights, bf16Product(indexWeights, xn));
            appendRow(a.indexCompressorValues, product(indexValue, xn));
            appendRow(a.indexCompressorScores, product(indexGate, xn));
        }
    }
    // Needs the matrices complete: every row must have been appended before attention runs over
    // the sequence.
    const CompressedLayerOutput attended = compressedAttention(a);
    const Matrix outputA = checkpoint.blockFP8(p + "attn.wo_a"), outputB = checkpoint.blockFP8(p + "attn.wo_b");
    // The output projection is split by groups of heads, so heads must divide evenly. With 4 heads
    // of width 8 in 2 groups, groupWidth is 16 and group 1 reads values 16 to 31. At rank 4 it
    // uses rows 4 to 7 of outputA, whose columns count from the start of the group.
    const std::int64_t groups = c.outputGroups, groupWidth = (c.heads / groups) * c.headDimension;
    const std::int64_t rank = outputA.rows / groups;
    Matrix projected = Matrix::zeros(S, H);
    for (std::int64_t t = 0; t < S; ++t) {
        // Rounded once over the full row, before it is split into groups.
        const std::vector<double> o = fp8Rounded(attended.attention.row(t));
        std::vector<double> grouped(at(outputA.rows));
        for (std::int64_t g = 0; g < groups; ++g)
            for (std::int64_t r = 0; r < rank; ++r) {
                double sum = 0;
                for (std::int64_t j = 0; j < groupWidth; ++j)
                    sum += outputA.at(g * rank + r, j) * o[at(g * groupWidth + j)];
                grouped[at(g * rank + r)] = sum;
            }
        const std::vector<double> y = fp8Linear(outputB, grouped);
        std::copy(y.begin(), y.end(), projected.values.begin() + t * H);
    }
    // Merges into the layer's original streams, not into the combined attention input.
    const Matrix stream = hyperMerge(projected, residual, attentionSplit.post, attentionSplit.combination, M);

    // Feed-forward half.
    const HyperSplit ffnSplit = sinkhorn(hyperMixes(stream, checkpoint.plain(p + "hc_ffn_fn"), c.normEpsilon),
                                         checkpoint.vector(p + "hc_ffn_scale"), checkpoint.vector(p + "hc_ffn_base"), M,
                                         c.sinkhornIterations, c.hyperEpsilon);
    const Matrix ffnInput = hyperInput(stream, ffnSplit.pre, M);
    const Matrix xn = rmsNorm(ffnInput, checkpoint.vector(p + "ffn_norm.weight"), c.normEpsilon);
    const Matrix router = checkpoint.plain(p + "ffn.gate.weight");
    Matrix logits = Matrix::zeros(S, c.experts);
    for (std::int64_t t = 0; t < S; ++t) {
        const std::vector<double> l = product(router, xn.row(t));
        std::copy(l.begin(), l.end(), logits.values.begin() + t * c.experts);
    }
    std::vector<std::vector<std::int64_t>> hashIds;
    std::vector<double> bias;
    // Leaving hashIds empty is what selects learned routing. The bias belongs to learned routing
    // alone, so hash layers do not load it.
    if (hashRouted) {
        const auto table = checkpoint.tokenTable(p + "ffn.gate.tid2eid");
        for (const std::int64_t token : tokens) hashIds.push_back(table[at(token)]);
    } else {
        bias = checkpoint.vector(p + "ffn.gate.bias");
    }
    const RouterChoice choice = route(logits, bias, hashIds, c.expertsPerToken, c.normalizeWeights, c.routingScale);
    const ExpertWeights shared{checkpoint.blockFP8(p + "ffn.shared_experts.w1"),
                               checkpoint.blockFP8(p + "ffn.shared_experts.w3"),
                               checkpoint.blockFP8(p + "ffn.shared_experts.w2")};
    const std::vector<ExpertWeights> experts = routedExperts(checkpoint, layer);
    Matrix branch = Matrix::zeros(S, H);
    for (std::int64_t t = 0; t < S; ++t) {
        const std::vector<double> x = xn.row(t);
        // Column j of the weights belongs to the j-th id of the row, so the two must be walked
        // together.
        for (std::size_t j = 0; j < choice.ids[at(t)].size(); ++j) {
            const std::vector<double> routed = swiGLUExpert(experts[at(choice.ids[at(t)][j])], x, c.swiGLULimit);
            const double weight = choice.weights.at(t, static_cast<std::int64_t>(j));
            for (std::int64_t h = 0; h < H; ++h) branch.at(t, h) += weight * routed[at(h)];
        }
        // Written out instead of calling swiGLUExpert, because each of the shared expert's three
        // projections takes an FP8-rounded input.
        std::vector<double> gate = fp8Linear(shared.gate, x);
        const std::vector<double> up = fp8Linear(shared.up, x);
        for (std::size_t i = 0; i < gate.size(); ++i) {
            double g = gate[i], u = up[i];
            // A limit of zero or less turns clamping off. The gate is capped only from above, the
            // up value on both sides: at limit 10, a gate of -12 stays while an up value of -12
            // becomes -10.
            if (c.swiGLULimit > 0) {
                g = std::min(g, c.swiGLULimit);
                u = std::clamp(u, -c.swiGLULimit, c.swiGLULimit);
            }
            // SiLU of the gate times the up value, written over the gate so that the same buffer
            // feeds the down projection.
            gate[i] = g / (1 + std::exp(-g)) * u;
        }
        const std::vector<double> down = fp8Linear(shared.down, gate);
        for (std::int64_t h = 0; h < H; ++h) branch.at(t, h) += down[at(h)];
    }
    return {hyperMerge(branch, stream, ffnSplit.post, ffnSplit.combination, M), choice.ids, attended.compressedRows};
}

// Narrows to float32 and keeps the row-major order, so the shape may split the columns into more
// axes as long as the element count matches.
tensor::array toArray(const Matrix& m, tensor::Shape shape) {
    std::vector<float> values(m.values.begin(), m.values.end());
    return tensor::array(values.data(), std::move(shape), tensor::float32);
}

tensor::array toArray(const std::vector<double>& v) {
    return toArray(Matrix{1, static_cast<std::int64_t>(v.size()), v}, {static_cast<int>(v.size())});
}

}  // namespace corvane::v4test
