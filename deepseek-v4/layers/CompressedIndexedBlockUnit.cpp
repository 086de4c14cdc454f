// The ratio-4 layer over its layer unit: contract key, admission and the step's execution.
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"

#include <utility>

#include "deepseek-v4/layers/ContractKeyText.hpp"
#include "deepseek-v4/layers/LayerUnitBinding.hpp"
#include "deepseek-v4/layers/LayerUnitProjections.hpp"
#include "deepseek-v4/layers/V4LayerContracts.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

namespace {

using tensor::array;
using PlainDType = DeepSeekV4LayerArtifact::PlainDType;

}  // namespace

// Writes the key's parts in a fixed order. Admission is remembered by this text alone, so a
// geometry field that the contract depends on must appear in it; otherwise two different
// geometries would share one admission.
std::string ContractKey::memoText() const {
    const Geometry& g = geometry;
    const auto& a = g.attention;
    // The expert unit enters by its address, in line with operator==, which compares the pointers
    // and not what they point to.
    v4layers::ContractKeyText t("compressed-indexed", expertUnit.get());
    t.addLayerFields(g).add(static_cast<std::int64_t>(g.routingKind));
    t.add(a.attentionHeads)
        .add(a.headDimension)
        .add(a.ropeDimension)
        .add(a.slidingWindow)
        .add(a.compressionRatio)
        .add(a.maximumPositionCount)
        .add(a.indexHeads)
        .add(a.indexHeadDimension)
        .add(a.indexTopK)
        .add(a.rmsNormEpsilon);
    t.add(a.rotary);
    // A leading 1 or 0 says whether a vocabulary size follows. A size of 0 is written as 1 then 0
    // and an absent one as a lone 0, so the two do not give the same text.
    if (vocabularySize) {
        t.add(std::int64_t{1}).add(*vocabularySize);
    } else {
        t.add(std::int64_t{0});
    }
    // Moves the builder's text out; `t` must not be used after this.
    return std::move(t).text();
}

void loadWeights(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                 const Geometry& geometry, std::optional<std::int64_t> vocabularySize) {
    // The widths computed next are thrown away: the call is made only so that a geometry with
    // refused widths throws before the units are examined.
    const Geometry& g = geometry;
    (void)g.weightElementCounts();
    v4layers::checkUnitIdentity(
        layerUnit, expertUnit, g,
        "layer manifest, expert unit, and compressed indexed geometry do not share one identity");
    // The vocabulary size must be absent for learned routing and positive for token-hash routing.
    // Both cases are settled here, before the contract is built from that value.
    if (g.routingKind == RoutingKind::learned && vocabularySize) {
        throw DeepSeekV4Error(DeepSeekV4Error::Routing{"learned routing cannot carry token-hash vocabulary geometry"});
    }
    if (g.routingKind == RoutingKind::tokenHash && (!vocabularySize || *vocabularySize <= 0)) {
        throw DeepSeekV4Error::configuration("compressed token-hash vocabulary size must be positive");
    }
    // loadArtifactExecution builds its contract from the same function and arguments, so what is
    // admitted here is what a step later reads by.
    v4layers::checkExecutableContract(layerUnit, v4layers::compressedIndexedContract(g, vocabularySize));
}

bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key) {
    // The lambda runs the full check only when this key's text has not been admitted on this unit.
    // It dereferences key.expertUnit, which must therefore be non-null.
    return v4layers::admitOnce(layerUnit, key.memoText(), key.expertUnit,
                               [&] { loadWeights(layerUnit, *key.expertUnit, key.geometry, key.vocabularySize); });
}

ArtifactExecution loadArtifactExecution(const std::optional<std::vector<std::int64_t>>& tokenIds,
                                        std::optional<std::int64_t> vocabularySize,
                                        const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const Widths& /*widths: the contract's own*/,
                                        tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                                        OneTokenStep* step) {
    const Geometry& g = geometry;
    // The reads through `r` take names relative to the layer, while cachedExpertMap below is given
    // the full name and needs the prefix added by hand.
    const std::string prefix = v4layers::layerTensorPrefix(g.layer);
    checkCancellation();
    const v4layers::ContractReads r{{layerUnit, prefix, stream, checkCancellation, step},
                                    v4layers::compressedIndexedContract(g, vocabularySize)};

    // Optional so that either branch can fill it. Each branch assigns a route or throws, so the
    // dereference further down always finds a value.
    std::optional<DeepSeekV4Router::Choice> route;
    if (!tokenIds) {
        route = DeepSeekV4Router::Learned{r.plain("ffn.gate.bias")};
    } else {
        // loadWeights refuses this case too, but this function does not call it, so the size is
        // tested again before it is dereferenced.
        if (!vocabularySize) {
            throw DeepSeekV4Error::configuration("compressed token-hash vocabulary size must be positive");
        }
        route = DeepSeekV4Router::TokenHash{
            *tokenIds, layerUnit->cachedExpertMap(prefix + "ffn.gate.tid2eid", *vocabularySize, g.expertsPerToken,
                                                  g.expertCount, checkCancellation)};
    }
    // Gives a cancelled call a way out between the route material and the run of plain tensor
    // reads.
    checkCancellation();
    ArtifactExecution execution{std::move(*route), {}, {}};

    // Refers into `execution`, so the tensors land in the object that is returned. They are read
    // now, unlike the projections below.
    PlainWeights& p = execution.plain;
    p.attentionNorm = r.plain("attn_norm.weight");
    p.queryNorm = r.plain("attn.q_norm.weight");
    p.keyValueNorm = r.plain("attn.kv_norm.weight");
    p.sinks = r.plain("attn.attn_sink");
    p.compressorPositionalBias = r.plain("attn.compressor.ape");
    p.compressorNorm = r.plain("attn.compressor.norm.weight");
    p.indexCompressorPositionalBias = r.plain("attn.indexer.compressor.ape");
    p.indexCompressorNorm = r.plain("attn.indexer.compressor.norm.weight");
    r.hyperConnection("hc_attn", p.attentionHyperFunction, p.attentionHyperScale, p.attentionHyperBase);
    p.ffnNorm = r.plain("ffn_norm.weight");
    p.router = r.plain("ffn.gate.weight");
    r.hyperConnection("hc_ffn", p.ffnHyperFunction, p.ffnHyperScale, p.ffnHyperBase);

    Projections& q = execution.projections;
    q.queryA = r.blockFP8("attn.wq_a.weight");
    q.queryB = r.blockFP8("attn.wq_b.weight");
    q.windowKeyValue = r.blockFP8("attn.wkv.weight");
    // The compressor matrices are bound as float32 and the index head weight as bfloat16, while
    // the others, apart from the grouped output, are block FP8. projectionsWithWeights makes the
    // same split for in-memory weights, so a change to one needs the same change in the other.
    q.compressorValue = r.plainProjection("attn.compressor.wkv.weight", tensor::float32);
    q.compressorGate = r.plainProjection("attn.compressor.wgate.weight", tensor::float32);
    q.indexQuery = r.blockFP8("attn.indexer.wq_b.weight");
    q.indexHeadWeight = r.plainProjection("attn.indexer.weights_proj.weight", tensor::bfloat16);
    q.indexCompressorValue = r.plainProjection("attn.indexer.compressor.wkv.weight", tensor::float32);
    q.indexCompressorGate = r.plainProjection("attn.indexer.compressor.wgate.weight", tensor::float32);
    q.attentionOutput = r.groupedOutput(g.outputGroups);
    q.sharedGate = r.blockFP8("ffn.shared_experts.w1.weight");
    q.sharedDown = r.blockFP8("ffn.shared_experts.w2.weight");
    q.sharedUp = r.blockFP8("ffn.shared_experts.w3.weight");
    return execution;
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
