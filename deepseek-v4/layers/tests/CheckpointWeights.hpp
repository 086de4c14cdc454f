// A layer's in-memory weights, token table and routed experts read from a generated checkpoint, as
// float32 arrays: what the in-memory layer forms run on in the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deepseek-v4/layers/testing/CompressedIndexedBlockWithWeights.hpp"
#include "deepseek-v4/layers/testing/CompressedLearnedBlockWithWeights.hpp"
#include "deepseek-v4/layers/testing/HashWindowBlockWithWeights.hpp"
#include "deepseek-v4/layers/tests/MoETestSupport.hpp"
#include "deepseek-v4/layers/tests/ReferenceLayer.hpp"

namespace corvane::v4test {

// Reads the layer's tensors from the checkpoint as float32 arrays.
struct CheckpointReader {
    // Held by reference, so the checkpoint must outlive the reader; the functions below build the
    // reader as a local and drop it on return.
    const v4reference::V4ReferenceCheckpoint& checkpoint;
    // Put in front of each tensor name: for layer 2 it is "layers.2.", so fp8("attn.wq_a") asks
    // for "layers.2.attn.wq_a".
    std::string prefix;
    CheckpointReader(const v4reference::V4ReferenceCheckpoint& c, std::int64_t layer)
        : checkpoint(c), prefix("layers." + std::to_string(layer) + ".") {}
    // Takes the base name of a block-FP8 matrix, without the ".weight" ending that many of the
    // plain() names carry. The decoded row and column counts become the array's shape, narrowed to
    // int.
    tensor::array fp8(const std::string& base) const {
        const v4reference::Matrix m = checkpoint.blockFP8(prefix + base);
        return toArray(m, {static_cast<int>(m.rows), static_cast<int>(m.cols)});
    }
    // Unlike fp8(), wants the tensor's full name, because some plain tensors end in ".weight" and
    // others, such as "hc_attn_fn" and "attn.compressor.ape", do not.
    tensor::array plain(const std::string& name) const {
        const v4reference::Matrix m = checkpoint.plain(prefix + name);
        return toArray(m, {static_cast<int>(m.rows), static_cast<int>(m.cols)});
    }
    // Passes no shape on, so the one-argument toArray settles it from the values.
    tensor::array vector(const std::string& name) const { return toArray(checkpoint.vector(prefix + name)); }
};

// Flattens the table row by row, so with k ids per row the entries of token t start at t * k: in a
// table of width 2, token 3 owns ids[6] and ids[7]. The width is read from the first row alone, so
// the table must have at least one row and the rows must be equally long.
inline DeepSeekV4TokenExpertMap checkpointTokenMap(const v4reference::V4ReferenceCheckpoint& checkpoint,
                                                   std::int64_t layer) {
    const auto table = checkpoint.tokenTable("layers." + std::to_string(layer) + ".ffn.gate.tid2eid");
    std::vector<std::int32_t> ids;
    for (const auto& row : table) {
        for (const std::int64_t id : row) ids.push_back(static_cast<std::int32_t>(id));
    }
    return DeepSeekV4TokenExpertMap::make(ids, static_cast<std::int64_t>(table.size()),
                                          static_cast<std::int64_t>(table.front().size()), checkpoint.config().experts);
}

// Appends to the backend in the order routedExperts returns the experts. Start from a backend with
// no matrices: a second call would add its experts behind the first ones instead of replacing
// them.
inline void fillCheckpointExperts(HostExpertBackend& backend, const v4reference::V4ReferenceCheckpoint& checkpoint,
                                  std::int64_t layer) {
    for (auto& expert : routedExperts(checkpoint, layer)) {
        // The pairing is gate to w1, up to w3 and down to w2, the same as for the shared expert in
        // readLayerCommon. The expert is a temporary of this loop, so its matrices are moved
        // rather than copied.
        backend.matrices[ExpertProjection::w1].push_back(std::move(expert.gate));
        backend.matrices[ExpertProjection::w3].push_back(std::move(expert.up));
        backend.matrices[ExpertProjection::w2].push_back(std::move(expert.down));
    }
}

// The fields every layer kind has under the same names, read alike.
template <typename Weights>
void readLayerCommon(Weights& w, const CheckpointReader& r) {
    // The reader method has to match how the tensor is stored: projections go through fp8(), while
    // norms, scales and biases come as vectors and the router and hyper functions as plain
    // matrices.
    w.attentionNorm = r.vector("attn_norm.weight");
    w.queryA = r.fp8("attn.wq_a");
    w.queryNorm = r.vector("attn.q_norm.weight");
    w.queryB = r.fp8("attn.wq_b");
    w.keyValueNorm = r.vector("attn.kv_norm.weight");
    w.sinks = r.vector("attn.attn_sink");
    w.outputGroup = r.fp8("attn.wo_a");
    w.output = r.fp8("attn.wo_b");
    w.attentionHyperFunction = r.plain("hc_attn_fn");
    w.attentionHyperScale = r.vector("hc_attn_scale");
    w.attentionHyperBase = r.vector("hc_attn_base");
    w.ffnNorm = r.vector("ffn_norm.weight");
    w.router = r.plain("ffn.gate.weight");
    w.sharedGate = r.fp8("ffn.shared_experts.w1");
    w.sharedDown = r.fp8("ffn.shared_experts.w2");
    w.sharedUp = r.fp8("ffn.shared_experts.w3");
    w.ffnHyperFunction = r.plain("hc_ffn_fn");
    w.ffnHyperScale = r.vector("hc_ffn_scale");
    w.ffnHyperBase = r.vector("hc_ffn_base");
}

// The fields both compressed layer kinds share, read alike.
template <typename Weights>
void readCompressedCommon(Weights& w, const CheckpointReader& r) {
    readLayerCommon(w, r);
    // The hash-window layer reads the same tensor name into a field called keyValue, which is why
    // this read is not part of readLayerCommon.
    w.windowKeyValue = r.fp8("attn.wkv");
    w.compressorValue = r.plain("attn.compressor.wkv.weight");
    w.compressorGate = r.plain("attn.compressor.wgate.weight");
    w.compressorPositionalBias = r.plain("attn.compressor.ape");
    w.compressorNorm = r.vector("attn.compressor.norm.weight");
}

// The ratio-4 layer's weights; the correction bias only under learned routing.
inline DeepSeekV4CompressedIndexedBlock::Weights compressedIndexedWeights(
    const v4reference::V4ReferenceCheckpoint& checkpoint, std::int64_t layer, bool learned) {
    const CheckpointReader r(checkpoint, layer);
    DeepSeekV4CompressedIndexedBlock::Weights w;
    readCompressedCommon(w, r);
    w.indexQuery = r.fp8("attn.indexer.wq_b");
    w.indexHeadWeight = r.plain("attn.indexer.weights_proj.weight");
    w.indexCompressorValue = r.plain("attn.indexer.compressor.wkv.weight");
    w.indexCompressorGate = r.plain("attn.indexer.compressor.wgate.weight");
    w.indexCompressorPositionalBias = r.plain("attn.indexer.compressor.ape");
    w.indexCompressorNorm = r.vector("attn.indexer.compressor.norm.weight");
    // Left empty for token-hash routing, whose checks refuse weights that carry a bias.
    if (learned) w.correctionBias = r.vector("ffn.gate.bias");
    return w;
}

// Needs no routing flag: the geometry of this layer kind accepts learned routing only, so the
// correction bias is read unconditionally.
inline DeepSeekV4CompressedLearnedBlock::Weights compressedLearnedWeights(
    const v4reference::V4ReferenceCheckpoint& checkpoint, std::int64_t layer) {
    const CheckpointReader r(checkpoint, layer);
    DeepSeekV4CompressedLearnedBlock::Weights w;
    readCompressedCommon(w, r);
    w.correctionBias = r.vector("ffn.gate.bias");
    return w;
}

// Adds a single key-value projection to the common fields. There is no compressor and no
// correction bias to read here, though the router matrix still comes in through readLayerCommon.
inline DeepSeekV4HashWindowBlock::Weights hashWindowWeights(const v4reference::V4ReferenceCheckpoint& checkpoint,
                                                            std::int64_t layer) {
    const CheckpointReader r(checkpoint, layer);
    DeepSeekV4HashWindowBlock::Weights w;
    readLayerCommon(w, r);
    w.keyValue = r.fp8("attn.wkv");
    return w;
}

}  // namespace corvane::v4test
