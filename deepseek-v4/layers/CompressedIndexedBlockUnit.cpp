// The ratio-4 layer over its layer unit: contract key, admission and the step's execution.
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"

#include <bit>
#include <cstdio>
#include <functional>
#include <map>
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

std::string ContractKey::memoText() const {
    const Geometry& g = geometry;
    const auto& a = g.attention;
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
    if (vocabularySize) {
        t.add(std::int64_t{1}).add(*vocabularySize);
    } else {
        t.add(std::int64_t{0});
    }
    return std::move(t).text();
}

std::size_t ContractKey::hash() const { return std::hash<std::string>{}(memoText()); }

void loadWeights(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                 const Geometry& geometry, std::optional<std::int64_t> vocabularySize) {
    const Geometry& g = geometry;
    (void)g.weightElementCounts();
    v4layers::checkUnitIdentity(
        layerUnit, expertUnit, {g.layer, g.hiddenSize, g.sharedIntermediateSize, g.expertCount},
        "layer manifest, expert unit, and compressed indexed geometry do not share one identity");
    if (g.routingKind == RoutingKind::learned && vocabularySize) {
        throw DeepSeekV4Error(DeepSeekV4Error::Routing{"learned routing cannot carry token-hash vocabulary geometry"});
    }
    if (g.routingKind == RoutingKind::tokenHash && (!vocabularySize || *vocabularySize <= 0)) {
        throw DeepSeekV4Error::configuration("compressed token-hash vocabulary size must be positive");
    }
    v4layers::checkExecutableContract(layerUnit, v4layers::compressedIndexedContract(g, vocabularySize));
}

bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key) {
    return v4layers::admitOnce(layerUnit, key.memoText(), key.expertUnit,
                               [&] { loadWeights(layerUnit, *key.expertUnit, key.geometry, key.vocabularySize); });
}

ArtifactExecution loadArtifactExecution(const std::optional<std::vector<std::int64_t>>& tokenIds,
                                        std::optional<std::int64_t> vocabularySize,
                                        const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const Widths& widths, tensor::StreamOrDevice stream,
                                        const CancellationCheck& checkCancellation, OneTokenStep* step) {
    const Geometry& g = geometry;
    const auto& a = g.attention;
    const DeepSeekV4LayerArtifact& unit = *layerUnit;
    const std::string prefix = v4layers::layerTensorPrefix(g.layer);
    checkCancellation();

    std::optional<DeepSeekV4Router::Choice> route;
    if (!tokenIds) {
        route = DeepSeekV4Router::Learned{
            unit.loadPlainTensor(prefix + "ffn.gate.bias", PlainDType::float32, {g.expertCount}, checkCancellation)
                .array};
    } else {
        if (!vocabularySize) {
            throw DeepSeekV4Error::configuration("compressed token-hash vocabulary size must be positive");
        }
        route = DeepSeekV4Router::TokenHash{
            *tokenIds, unit.cachedExpertMap(prefix + "ffn.gate.tid2eid", *vocabularySize, g.expertsPerToken,
                                            g.expertCount, checkCancellation)};
    }
    checkCancellation();
    ArtifactExecution execution{std::move(*route), {}, {}};

    const auto load = [&](const char* suffix, PlainDType dtype, std::vector<std::int64_t> shape) {
        return unit.loadPlainTensor(prefix + suffix, dtype, shape, checkCancellation).array;
    };
    const std::int64_t H = g.hiddenSize;
    PlainWeights& p = execution.plain;
    p.attentionNorm = load("attn_norm.weight", PlainDType::bfloat16, {H});
    p.queryNorm = load("attn.q_norm.weight", PlainDType::bfloat16, {g.queryRank});
    p.keyValueNorm = load("attn.kv_norm.weight", PlainDType::bfloat16, {a.headDimension});
    p.sinks = load("attn.attn_sink", PlainDType::float32, {a.attentionHeads});
    p.compressorPositionalBias =
        load("attn.compressor.ape", PlainDType::float32, {a.compressionRatio, widths.compressorWidth});
    p.compressorNorm = load("attn.compressor.norm.weight", PlainDType::bfloat16, {a.headDimension});
    p.indexCompressorPositionalBias =
        load("attn.indexer.compressor.ape", PlainDType::float32, {a.compressionRatio, widths.indexCompressorWidth});
    p.indexCompressorNorm = load("attn.indexer.compressor.norm.weight", PlainDType::bfloat16, {a.indexHeadDimension});
    v4layers::loadHyperConnection(load, "hc_attn", widths.mixWidth, widths.flatResidualWidth, p.attentionHyperFunction,
                                  p.attentionHyperScale, p.attentionHyperBase);
    p.ffnNorm = load("ffn_norm.weight", PlainDType::bfloat16, {H});
    p.router = load("ffn.gate.weight", PlainDType::bfloat16, {g.expertCount, H});
    v4layers::loadHyperConnection(load, "hc_ffn", widths.mixWidth, widths.flatResidualWidth, p.ffnHyperFunction,
                                  p.ffnHyperScale, p.ffnHyperBase);

    const v4layers::UnitProjections unitProjections{layerUnit, prefix, stream, checkCancellation, step};
    const auto fp8 = [&](const char* suffix, std::int64_t rows, std::int64_t cols) {
        return unitProjections.blockFP8(suffix, rows, cols);
    };
    const auto plain = [&](const char* suffix, std::int64_t rows, tensor::Dtype computing) {
        return unitProjections.plain(suffix, rows, H, computing);
    };
    const std::int64_t I = g.sharedIntermediateSize;
    Projections& q = execution.projections;
    q.queryA = fp8("attn.wq_a.weight", g.queryRank, H);
    q.queryB = fp8("attn.wq_b.weight", widths.queryWidth, g.queryRank);
    q.windowKeyValue = fp8("attn.wkv.weight", a.headDimension, H);
    q.compressorValue = plain("attn.compressor.wkv.weight", widths.compressorWidth, tensor::float32);
    q.compressorGate = plain("attn.compressor.wgate.weight", widths.compressorWidth, tensor::float32);
    q.indexQuery = fp8("attn.indexer.wq_b.weight", widths.indexWidth, g.queryRank);
    q.indexHeadWeight = plain("attn.indexer.weights_proj.weight", a.indexHeads, tensor::bfloat16);
    q.indexCompressorValue = plain("attn.indexer.compressor.wkv.weight", widths.indexCompressorWidth, tensor::float32);
    q.indexCompressorGate = plain("attn.indexer.compressor.wgate.weight", widths.indexCompressorWidth, tensor::float32);
    q.attentionOutput = unitProjections.groupedOutput(g.outputGroups, widths.groupInputWidth, widths.groupedRank, H);
    q.sharedGate = fp8("ffn.shared_experts.w1.weight", I, H);
    q.sharedDown = fp8("ffn.shared_experts.w2.weight", H, I);
    q.sharedUp = fp8("ffn.shared_experts.w3.weight", I, H);
    return execution;
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
