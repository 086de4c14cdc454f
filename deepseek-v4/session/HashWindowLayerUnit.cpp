// The sliding-window hash layer over its layer unit: contract key, admission and the step's
// execution.
#include "deepseek-v4/session/HashWindowLayerUnit.hpp"

#include <utility>
#include <vector>

#include "deepseek-v4/layers/ContractKeyText.hpp"
#include "deepseek-v4/layers/LayerUnitBinding.hpp"
#include "deepseek-v4/layers/LayerUnitProjections.hpp"
#include "deepseek-v4/layers/V4LayerContracts.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4HashWindowUnit {

namespace {

using tensor::array;
using PlainDType = DeepSeekV4LayerArtifact::PlainDType;

}  // namespace

std::string ContractKey::memoText() const {
    const Geometry& g = geometry;
    // The expert unit enters the text by its address, so the text identifies it only while it is
    // alive; another unit could later be allocated at the same address. This is why the key holds
    // a shared pointer.
    v4layers::ContractKeyText t("hash-window", expertUnit.get());
    t.addLayerFields(g);
    // Whatever the contract check depends on has to be in the text, or a changed geometry would
    // count as already admitted. With all else equal, vocabulary sizes 517 and 518 give different
    // texts, so each is checked.
    t.add(g.attentionHeads).add(g.headDimension).add(g.ropeDimension).add(g.slidingWindow);
    t.add(g.maximumPositionCount).add(g.rotary).add(vocabularySize);
    return std::move(t).text();
}

void loadWeights(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                 const Geometry& geometry, std::int64_t vocabularySize) {
    // The element counts computed next are discarded; only an exception from that call would have
    // an effect here, and it would come before the other checks.
    const Geometry& g = geometry;
    (void)g.weightElementCounts();
    // The order of the checks decides which error is reported: with a hidden size of 0 and a
    // vocabulary size of 0, the caller sees the experts error, not the configuration one.
    if (g.hiddenSize <= 0 || g.sharedIntermediateSize <= 0 || g.expertCount <= 0) {
        throw DeepSeekV4Error(DeepSeekV4Error::Experts{"hidden, intermediate, and expert dimensions must be positive"});
    }
    v4layers::checkUnitIdentity(layerUnit, expertUnit, {g.layer, g.hiddenSize, g.sharedIntermediateSize, g.expertCount},
                                "layer manifest, expert unit, and hash-window geometry do not share one identity");
    if (vocabularySize <= 0) {
        throw DeepSeekV4Error::configuration("hash-window vocabulary size must be positive");
    }
    // Comes last because the expected contract is built from the geometry and vocabulary size that
    // the checks above have already accepted.
    v4layers::checkExecutableContract(layerUnit, v4layers::hashWindowContract(g, vocabularySize));
}

bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key) {
    // The lambda captures by reference, which is enough because the check runs within this call.
    // The expert unit is passed beside the text so that the memo entry can be tied to the object,
    // not just to its address.
    return v4layers::admitOnce(layerUnit, key.memoText(), key.expertUnit,
                               [&] { loadWeights(layerUnit, *key.expertUnit, key.geometry, key.vocabularySize); });
}

ArtifactExecution loadArtifactExecution(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const DeepSeekV4HashWindowBlock::Widths& widths,
                                        std::int64_t vocabularySize, tensor::StreamOrDevice stream,
                                        const DeepSeekV4HashWindowBlock::CancellationCheck& checkCancellation) {
    const Geometry& g = geometry;
    const DeepSeekV4LayerArtifact& unit = *layerUnit;
    const std::string prefix = v4layers::layerTensorPrefix(g.layer);
    // Checked before and after fetching the token table, so a cancelled step stops before it
    // starts on the plain tensors. The same check is also handed to each load.
    checkCancellation();
    ArtifactExecution execution{unit.cachedExpertMap(prefix + "ffn.gate.tid2eid", vocabularySize, g.expertsPerToken,
                                                     g.expertCount, checkCancellation),
                                {},
                                {}};
    checkCancellation();

    // Each call states the type and shape it expects, so a new tensor needs both. The norms and
    // the router are asked for as bfloat16, the attention sinks and the hyper-connection tensors
    // as float32.
    const auto load = [&](const char* suffix, PlainDType dtype, std::vector<std::int64_t> shape) {
        return unit.loadPlainTensor(prefix + suffix, dtype, shape, checkCancellation).array;
    };
    const std::int64_t H = g.hiddenSize;
    DeepSeekV4HashWindowBlock::PlainWeights& p = execution.plain;
    p.attentionNorm = load("attn_norm.weight", PlainDType::bfloat16, {H});
    // The norm widths follow the projections below: queryRank is the output of queryA and the
    // input of queryB, and headDimension is the output of keyValue.
    p.queryNorm = load("attn.q_norm.weight", PlainDType::bfloat16, {g.queryRank});
    p.keyValueNorm = load("attn.kv_norm.weight", PlainDType::bfloat16, {g.headDimension});
    p.sinks = load("attn.attn_sink", PlainDType::float32, {g.attentionHeads});
    p.attentionHyperFunction = load("hc_attn_fn", PlainDType::float32, {widths.mixWidth, widths.flatResidualWidth});
    p.attentionHyperScale = load("hc_attn_scale", PlainDType::float32, {3});
    p.attentionHyperBase = load("hc_attn_base", PlainDType::float32, {widths.mixWidth});
    p.ffnNorm = load("ffn_norm.weight", PlainDType::bfloat16, {H});
    p.router = load("ffn.gate.weight", PlainDType::bfloat16, {g.expertCount, H});
    p.ffnHyperFunction = load("hc_ffn_fn", PlainDType::float32, {widths.mixWidth, widths.flatResidualWidth});
    p.ffnHyperScale = load("hc_ffn_scale", PlainDType::float32, {3});
    p.ffnHyperBase = load("hc_ffn_base", PlainDType::float32, {widths.mixWidth});

    // Gets the shared pointer rather than the `unit` reference, since the projections made from it
    // read their matrices after this function has returned.
    const v4layers::UnitProjections unitProjections{layerUnit, prefix, stream, checkCancellation};
    const std::int64_t I = g.sharedIntermediateSize;
    DeepSeekV4HashWindowBlock::Projections& q = execution.projections;
    // Shapes are given as output width, then input width: queryA takes H to queryRank, and queryB
    // takes queryRank to queryWidth.
    q.queryA = unitProjections.blockFP8("attn.wq_a.weight", g.queryRank, H);
    q.queryB = unitProjections.blockFP8("attn.wq_b.weight", widths.queryWidth, g.queryRank);
    q.keyValue = unitProjections.blockFP8("attn.wkv.weight", g.headDimension, H);
    // The core hands the attention as [T, heads, D]; the grouped output takes it flat.
    q.attentionOutput = [grouped = unitProjections.groupedOutput(g.outputGroups, widths.groupInputWidth,
                                                                 widths.groupedRank, H)](const array& x) {
        // Keeps the token axis and merges the other two: with 3 tokens, 4 heads and D = 8, {3, 4,
        // 8} becomes {3, 32}.
        return grouped(tensor::reshape(x, {x.shape(0), -1}));
    };
    q.sharedGate = unitProjections.blockFP8("ffn.shared_experts.w1.weight", I, H);
    q.sharedDown = unitProjections.blockFP8("ffn.shared_experts.w2.weight", H, I);
    q.sharedUp = unitProjections.blockFP8("ffn.shared_experts.w3.weight", I, H);
    return execution;
}

}  // namespace corvane::DeepSeekV4HashWindowUnit
