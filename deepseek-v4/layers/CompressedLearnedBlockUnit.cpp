// The ratio-128 layer over its layer unit: contract key, admission, binding and the paged entry points.
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"

#include <utility>

#include "deepseek-v4/layers/ContractKeyText.hpp"
#include "deepseek-v4/layers/LayerUnitBinding.hpp"
#include "deepseek-v4/layers/LayerUnitCall.hpp"
#include "deepseek-v4/layers/LayerUnitProjections.hpp"
#include "deepseek-v4/layers/V4LayerContracts.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

namespace {

using tensor::array;
using PlainDType = DeepSeekV4LayerArtifact::PlainDType;

// What the ratio-128 kind's layer-unit call adds to its attention part.
struct Kind : steps::Attention, v4layers::CompressedUnitKind<Kind> {
    using Geometry = DeepSeekV4CompressedLearnedBlock::Geometry;
    using State = DeepSeekV4CompressedLearnedBlock::State;
    using PrefillResult = DeepSeekV4CompressedLearnedBlock::PrefillResult;
    using DecodeResult = DeepSeekV4CompressedLearnedBlock::DecodeResult;
    using Call = v4layers::LayerUnitCall<Geometry, State>;
    static constexpr const char* missingUnits = "compressed layer execution requires its layer and expert units";
    static constexpr const char* foreignBackend =
        "paged backend was not constructed from this learned layer's expert unit";

    static Widths checkCall(const Call& c) {
        const Widths widths = c.geometry.weightElementCounts();
        checkResidual(c.residual, c.geometry);
        return widths;
    }
    static void admit(const Call& c) { admitContract(*c.layerUnit, ContractKey{c.expertUnit, c.geometry}); }
    static ArtifactExecution load(const Call& c, const Widths& widths) {
        return loadArtifactExecution(c.layerUnit, c.geometry, widths, c.stream, c.check, c.compute.step);
    }
    static DeepSeekV4Router::Choice route(const ArtifactExecution& bound) {
        return DeepSeekV4Router::Learned{bound.plain.correctionBias};
    }
};

using Entry = v4layers::LayerUnitEntry<Kind>;

}  // namespace

std::string ContractKey::memoText() const {
    const Geometry& g = geometry;
    const auto& a = g.attention;
    v4layers::ContractKeyText t("compressed-learned", expertUnit.get());
    t.addLayerFields(g);
    t.add(a.attentionHeads)
        .add(a.headDimension)
        .add(a.ropeDimension)
        .add(a.slidingWindow)
        .add(a.compressionRatio)
        .add(a.maximumPositionCount)
        .add(a.rmsNormEpsilon)
        .add(a.rotary);
    return std::move(t).text();
}

void checkContract(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                   const Geometry& geometry) {
    const Geometry& g = geometry;
    (void)g.weightElementCounts();
    v4layers::checkUnitIdentity(
        layerUnit, expertUnit, {g.layer, g.hiddenSize, g.sharedIntermediateSize, g.expertCount},
        "layer manifest, expert unit, and compressed learned geometry do not share one identity");
    v4layers::checkExecutableContract(layerUnit, v4layers::compressedLearnedContract(g));
}

bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key) {
    return v4layers::admitOnce(layerUnit, key.memoText(), key.expertUnit,
                               [&] { checkContract(layerUnit, *key.expertUnit, key.geometry); });
}

ArtifactExecution loadArtifactExecution(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const Widths& widths, tensor::StreamOrDevice stream,
                                        const CancellationCheck& checkCancellation, OneTokenStep* step) {
    const Geometry& g = geometry;
    const auto& a = g.attention;
    const DeepSeekV4LayerArtifact& unit = *layerUnit;
    const std::string prefix = v4layers::layerTensorPrefix(g.layer);
    checkCancellation();
    const auto load = [&](const char* suffix, PlainDType dtype, std::vector<std::int64_t> shape) {
        return unit.loadPlainTensor(prefix + suffix, dtype, shape, checkCancellation).array;
    };
    const std::int64_t H = g.hiddenSize, d = widths.headDimension, I = g.sharedIntermediateSize;
    ArtifactExecution execution;
    PlainWeights& p = execution.plain;
    p.attentionNorm = load("attn_norm.weight", PlainDType::bfloat16, {H});
    p.queryNorm = load("attn.q_norm.weight", PlainDType::bfloat16, {g.queryRank});
    p.keyValueNorm = load("attn.kv_norm.weight", PlainDType::bfloat16, {d});
    p.sinks = load("attn.attn_sink", PlainDType::float32, {a.attentionHeads});
    p.compressorPositionalBias = load("attn.compressor.ape", PlainDType::float32, {a.compressionRatio, d});
    p.compressorNorm = load("attn.compressor.norm.weight", PlainDType::bfloat16, {d});
    v4layers::loadHyperConnection(load, "hc_attn", widths.mixWidth, widths.flatResidualWidth, p.attentionHyperFunction,
                                  p.attentionHyperScale, p.attentionHyperBase);
    p.ffnNorm = load("ffn_norm.weight", PlainDType::bfloat16, {H});
    p.router = load("ffn.gate.weight", PlainDType::bfloat16, {g.expertCount, H});
    p.correctionBias = load("ffn.gate.bias", PlainDType::float32, {g.expertCount});
    v4layers::loadHyperConnection(load, "hc_ffn", widths.mixWidth, widths.flatResidualWidth, p.ffnHyperFunction,
                                  p.ffnHyperScale, p.ffnHyperBase);

    const v4layers::UnitProjections unitProjections{layerUnit, prefix, stream, checkCancellation, step};
    const auto fp8 = [&](const char* suffix, std::int64_t rows, std::int64_t cols) {
        return unitProjections.blockFP8(suffix, rows, cols);
    };
    const auto plain = [&](const char* suffix) { return unitProjections.plain(suffix, d, H, tensor::float32); };
    Projections& q = execution.projections;
    q.queryA = fp8("attn.wq_a.weight", g.queryRank, H);
    q.queryB = fp8("attn.wq_b.weight", widths.queryWidth, g.queryRank);
    q.windowKeyValue = fp8("attn.wkv.weight", d, H);
    q.compressorValue = plain("attn.compressor.wkv.weight");
    q.compressorGate = plain("attn.compressor.wgate.weight");
    q.attentionOutput = unitProjections.groupedOutput(g.outputGroups, widths.groupInputWidth, widths.groupedRank, H);
    q.sharedGate = fp8("ffn.shared_experts.w1.weight", I, H);
    q.sharedDown = fp8("ffn.shared_experts.w2.weight", H, I);
    q.sharedUp = fp8("ffn.shared_experts.w3.weight", I, H);
    return execution;
}

PrefillResult prefillPaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                           tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                           const DeepSeekV4LayerCompute& compute) {
    return Entry::prefill({residual, std::nullopt, std::nullopt, layerUnit, expertUnit, geometry, experts,
                           positionLimit, std::nullopt, nullptr, stream, checkCancellation, compute});
}

DecodeResult decodePaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                         const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                         PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                         tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                         const DeepSeekV4LayerCompute& compute) {
    return Entry::decode({residual, std::nullopt, std::nullopt, layerUnit, expertUnit, geometry, experts, std::nullopt,
                          position, &state, stream, checkCancellation, compute});
}

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
