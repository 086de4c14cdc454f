// The ratio-128 layer over its layer unit: contract key, admission, binding and the paged entry points.
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"

#include <utility>

#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/ContractKeyText.hpp"
#include "deepseek-v4/layers/LayerUnitBinding.hpp"
#include "deepseek-v4/layers/LayerUnitProjections.hpp"
#include "deepseek-v4/layers/V4LayerContracts.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

namespace {

using tensor::array;
using PlainDType = DeepSeekV4LayerArtifact::PlainDType;

struct Ran {
    DeepSeekV4MoEFFN::Result ffn;
    DeepSeekV4IndexLists indices;
    std::optional<DeepSeekV4CausalCompressedAttention::State> attentionState;
};

// position and state are given for a decode, absent for a prefill.
Ran runCompressedLearnedBlockUnit(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                  const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& g,
                                  PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                                  std::optional<std::int64_t> position, const State* state,
                                  tensor::StreamOrDevice stream, const CancellationCheck& check,
                                  const DeepSeekV4LayerCompute& compute) {
    OneTokenStep* const step = compute.step;
    const Widths widths = g.weightElementCounts();
    checkResidual(residual, g);
    if (!layerUnit || !expertUnit) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Artifact{"compressed layer execution requires its layer and expert units"});
    }
    admitContract(*layerUnit, ContractKey{expertUnit, g});
    if (!experts.serves(g.layer) || &experts.containers(g.layer) != expertUnit->containers().get()) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Experts{"paged backend was not constructed from this learned layer's expert unit"});
    }
    if (state) {
        checkDecodeState(residual, *position, *state, g,
                         ArtifactExecutionIdentity{layerUnit, expertUnit->containers()});
    } else {
        DeepSeekV4CompressedIndexedBlock::checkPositionLimit(residual.shape(0), positionLimit,
                                                             g.attention.maximumPositionCount);
    }
    const ArtifactExecution bound = v4layers::timedBinding(
        *layerUnit, [&] { return loadArtifactExecution(layerUnit, g, widths, stream, check, step); });
    check();
    DeepSeekV4PhaseAccounting* accounting = layerUnit->phaseAccounting().get();
    const bool finite = layerUnit->diagnostics().validateFiniteness;
    const steps::AttentionInputs in =
        steps::attentionInputs(residual, bound.plain, g, bound.projections, check, accounting, finite, compute);
    Ran ran;
    array attention(0.0f);
    if (state) {
        auto next =
            DeepSeekV4CausalCompressedAttention::decode(in.projected, in.parameters, g.attention, *position,
                                                        state->attention, check, accounting, finite, nullptr, step);
        attention = std::move(next.attention);
        ran.attentionState = std::move(next.state);
    } else {
        auto first = DeepSeekV4CausalCompressedAttention::prefill(in.projected, in.parameters, g.attention,
                                                                  positionLimit, check, accounting, finite);
        attention = std::move(first.attention);
        ran.indices = std::move(first.indices);
        ran.attentionState = std::move(first.state);
    }
    ran.ffn = steps::finish(residual, attention, in, bound.plain, g, bound.projections, experts, check, accounting,
                            finite, compute);
    return ran;
}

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
    if (g.hiddenSize < 1 || g.sharedIntermediateSize < 1 || g.expertCount < 1) {
        throw DeepSeekV4Error(DeepSeekV4Error::Experts{"hidden, intermediate, and expert dimensions must be positive"});
    }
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
    Ran ran = runCompressedLearnedBlockUnit(residual, layerUnit, expertUnit, geometry, experts, positionLimit,
                                            std::nullopt, nullptr, stream, checkCancellation,
                                            DeepSeekV4LayerCompute{nullptr, compute.splits});
    PrefillResult result{std::move(ran.ffn.residual), std::move(ran.ffn.routing), std::move(ran.indices), std::nullopt};
    if (ran.attentionState) {
        result.state = State{std::move(*ran.attentionState), geometry,
                             ArtifactExecutionIdentity{layerUnit, expertUnit->containers()}};
    }
    return result;
}

DecodeResult decodePaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                         const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                         PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                         tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                         const DeepSeekV4LayerCompute& compute) {
    Ran ran = runCompressedLearnedBlockUnit(residual, layerUnit, expertUnit, geometry, experts, std::nullopt, position,
                                            &state, stream, checkCancellation, compute);
    return DecodeResult{std::move(ran.ffn.residual), std::move(ran.ffn.routing),
                        State{std::move(*ran.attentionState), geometry,
                              ArtifactExecutionIdentity{layerUnit, expertUnit->containers()}}};
}

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
