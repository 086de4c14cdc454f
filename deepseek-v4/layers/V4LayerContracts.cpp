/*
 * Builds the tensor table of each layer kind as plain data; no tensor is read here. Each contract
 * function takes the derived widths from the geometry's weightElementCounts, starts a Builder with
 * the layer's name prefix and appends entries by suffix. Block-FP8 matrices and plain tensors go
 * to two separate lists, so order counts only within a list. The same table admits a unit and
 * tells ContractReads which type and extents to bind, so a changed entry changes both.
 */
#include "deepseek-v4/layers/V4LayerContracts.hpp"

namespace corvane::v4layers {

namespace {

using D = ContractDType;

// The tensors every kind shares, in the places the kinds list them.
struct Builder {
    // Put before every suffix, so entries carry full names: for layer 3, "attn.wq_a.weight"
    // becomes "layers.3.attn.wq_a.weight".
    std::string prefix;
    LayerContract contract;
    // Rows are the output width and columns the input width, since the projections multiply by the
    // transpose: x [T, 8] through a [16, 8] matrix gives [T, 16].
    void matrix(const char* suffix, std::int64_t rows, std::int64_t columns) {
        contract.matrices.push_back({prefix + suffix, rows, columns});
    }
    // The shape is taken by value and moved into the entry; its length is the tensor's rank, so
    // {H} is a vector and {mix, flat} a matrix.
    void plain(const char* suffix, D dtype, std::vector<std::int64_t> shape) {
        contract.plain.push_back({prefix + suffix, dtype, std::move(shape)});
    }
    // w2 has its extents swapped because it leads back to the hidden size: with H = 8 and I = 16,
    // w1 and w3 are [16, 8] and w2 is [8, 16].
    void sharedExperts(std::int64_t H, std::int64_t I) {
        matrix("ffn.shared_experts.w1.weight", I, H);
        matrix("ffn.shared_experts.w2.weight", H, I);
        matrix("ffn.shared_experts.w3.weight", I, H);
    }
    // All float32, unlike the bfloat16 norms; mix is both the row count of the function matrix and
    // the length of the base, so the two must come from the same geometry.
    void attentionHyper(std::int64_t mix, std::int64_t flat) {
        plain("hc_attn_fn", D::float32, {mix, flat});
        plain("hc_attn_scale", D::float32, {3});
        plain("hc_attn_base", D::float32, {mix});
    }
    void ffnHyper(std::int64_t mix, std::int64_t flat) {
        plain("hc_ffn_fn", D::float32, {mix, flat});
        plain("hc_ffn_scale", D::float32, {3});
        plain("hc_ffn_base", D::float32, {mix});
    }
};

}  // namespace

std::string layerTensorPrefix(std::int64_t layer) { return "layers." + std::to_string(layer) + "."; }

// The kind without compressor or indexer entries. Its key/value width is the geometry's own
// headDimension, which sizes both attn.wkv and its norm.
LayerContract hashWindowContract(const DeepSeekV4HashWindowBlock::Geometry& g, std::int64_t vocabularySize) {
    const auto w = g.weightElementCounts();
    const std::int64_t H = g.hiddenSize, I = g.sharedIntermediateSize;
    Builder b{layerTensorPrefix(g.layer), {}};
    b.matrix("attn.wq_a.weight", g.queryRank, H);
    b.matrix("attn.wq_b.weight", w.queryWidth, g.queryRank);
    b.matrix("attn.wkv.weight", g.headDimension, H);
    b.matrix("attn.wo_a.weight", w.groupedRank, w.groupInputWidth);
    b.matrix("attn.wo_b.weight", H, w.groupedRank);
    b.sharedExperts(H, I);
    b.plain("attn_norm.weight", D::bfloat16, {H});
    b.plain("attn.q_norm.weight", D::bfloat16, {g.queryRank});
    b.plain("attn.kv_norm.weight", D::bfloat16, {g.headDimension});
    b.plain("attn.attn_sink", D::float32, {g.attentionHeads});
    b.attentionHyper(w.mixWidth, w.flatResidualWidth);
    b.plain("ffn_norm.weight", D::bfloat16, {H});
    b.plain("ffn.gate.weight", D::bfloat16, {g.expertCount, H});
    // One row of expert ids per vocabulary token: a vocabulary of 1000 with 2 experts per token
    // gives [1000, 2]. The ids are integers, hence int64.
    b.plain("ffn.gate.tid2eid", D::int64, {vocabularySize, g.expertsPerToken});
    b.ffnHyper(w.mixWidth, w.flatResidualWidth);
    return b.contract;
}

// Adds to the window attention a compressor and an indexer with a compressor of its own. The two
// compressors share the compression ratio but have separate widths, so their entries are not
// interchangeable.
LayerContract compressedIndexedContract(const DeepSeekV4CompressedIndexedBlock::Geometry& g,
                                        std::optional<std::int64_t> vocabularySize) {
    const auto w = g.weightElementCounts();
    const auto& a = g.attention;
    const std::int64_t H = g.hiddenSize, I = g.sharedIntermediateSize;
    Builder b{layerTensorPrefix(g.layer), {}};
    b.matrix("attn.wq_a.weight", g.queryRank, H);
    b.matrix("attn.wq_b.weight", w.queryWidth, g.queryRank);
    b.matrix("attn.wkv.weight", a.headDimension, H);
    b.matrix("attn.indexer.wq_b.weight", w.indexWidth, g.queryRank);
    b.matrix("attn.wo_a.weight", w.groupedRank, w.groupInputWidth);
    b.matrix("attn.wo_b.weight", H, w.groupedRank);
    b.sharedExperts(H, I);
    b.plain("attn_norm.weight", D::bfloat16, {H});
    b.plain("attn.q_norm.weight", D::bfloat16, {g.queryRank});
    b.plain("attn.kv_norm.weight", D::bfloat16, {a.headDimension});
    b.plain("attn.attn_sink", D::float32, {a.attentionHeads});
    // One row per position within a compression group: ratio 4 and width 16 give [4, 16].
    b.plain("attn.compressor.ape", D::float32, {a.compressionRatio, w.compressorWidth});
    b.plain("attn.compressor.norm.weight", D::bfloat16, {a.headDimension});
    b.plain("attn.compressor.wkv.weight", D::bfloat16, {w.compressorWidth, H});
    b.plain("attn.compressor.wgate.weight", D::bfloat16, {w.compressorWidth, H});
    b.plain("attn.indexer.weights_proj.weight", D::bfloat16, {a.indexHeads, H});
    b.plain("attn.indexer.compressor.ape", D::float32, {a.compressionRatio, w.indexCompressorWidth});
    b.plain("attn.indexer.compressor.norm.weight", D::bfloat16, {a.indexHeadDimension});
    b.plain("attn.indexer.compressor.wkv.weight", D::bfloat16, {w.indexCompressorWidth, H});
    b.plain("attn.indexer.compressor.wgate.weight", D::bfloat16, {w.indexCompressorWidth, H});
    b.attentionHyper(w.mixWidth, w.flatResidualWidth);
    b.plain("ffn_norm.weight", D::bfloat16, {H});
    b.plain("ffn.gate.weight", D::bfloat16, {g.expertCount, H});
    b.ffnHyper(w.mixWidth, w.flatResidualWidth);
    // Exactly one of the two routing tensors is listed, as the last plain entry.
    if (g.routingKind == DeepSeekV4CompressedIndexedBlock::RoutingKind::learned) {
        b.plain("ffn.gate.bias", D::float32, {g.expertCount});
    } else {
        // Without a vocabulary size the table is listed with 0 rows, so token-hash callers have to
        // give one; the learned branch never looks at it.
        b.plain("ffn.gate.tid2eid", D::int64, {vocabularySize.value_or(0), g.expertsPerToken});
    }
    return b.contract;
}

// Has a compressor but no indexer, and takes no vocabulary because the correction bias is listed
// unconditionally.
LayerContract compressedLearnedContract(const DeepSeekV4CompressedLearnedBlock::Geometry& g) {
    const auto w = g.weightElementCounts();
    const auto& a = g.attention;
    // d sizes the window key/value and the compressor alike, where the indexed kind keeps a
    // separate compressorWidth.
    const std::int64_t H = g.hiddenSize, I = g.sharedIntermediateSize, d = w.headDimension;
    Builder b{layerTensorPrefix(g.layer), {}};
    b.matrix("attn.wq_a.weight", g.queryRank, H);
    b.matrix("attn.wq_b.weight", w.queryWidth, g.queryRank);
    b.matrix("attn.wkv.weight", d, H);
    b.matrix("attn.wo_a.weight", w.groupedRank, w.groupInputWidth);
    b.matrix("attn.wo_b.weight", H, w.groupedRank);
    b.sharedExperts(H, I);
    b.plain("attn_norm.weight", D::bfloat16, {H});
    b.plain("attn.q_norm.weight", D::bfloat16, {g.queryRank});
    b.plain("attn.kv_norm.weight", D::bfloat16, {d});
    b.plain("attn.attn_sink", D::float32, {a.attentionHeads});
    b.plain("attn.compressor.ape", D::float32, {a.compressionRatio, d});
    b.plain("attn.compressor.norm.weight", D::bfloat16, {d});
    b.plain("attn.compressor.wkv.weight", D::bfloat16, {d, H});
    b.plain("attn.compressor.wgate.weight", D::bfloat16, {d, H});
    b.attentionHyper(w.mixWidth, w.flatResidualWidth);
    b.plain("ffn_norm.weight", D::bfloat16, {H});
    b.plain("ffn.gate.weight", D::bfloat16, {g.expertCount, H});
    b.plain("ffn.gate.bias", D::float32, {g.expertCount});
    b.ffnHyper(w.mixWidth, w.flatResidualWidth);
    return b.contract;
}

}  // namespace corvane::v4layers
