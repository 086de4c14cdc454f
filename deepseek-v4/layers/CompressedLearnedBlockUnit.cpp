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
    using Call = v4layers::LayerUnitCall<Geometry, State>;
    // The two texts are read off Kind by name, so they must stay static members with these names.
    static constexpr const char* missingUnits = "compressed layer execution requires its layer and expert units";
    static constexpr const char* foreignBackend =
        "paged backend was not constructed from this learned layer's expert unit";

    // The widths come first, so a geometry whose products overflow fails before the residual's
    // shape is looked at. They are then handed on to load.
    static Widths checkCall(const Call& c) {
        const Widths widths = c.geometry.weightElementCounts();
        checkResidual(c.residual, c.geometry);
        return widths;
    }
    // Dereferences the layer unit, so it may run only once the units are known to be present. The
    // bool is dropped because a fresh check and a remembered one both admit the call; a refusal
    // arrives as an exception.
    static void admit(const Call& c) { admitContract(*c.layerUnit, ContractKey{c.expertUnit, c.geometry}); }
    static ArtifactExecution load(const Call& c, const Widths& widths) {
        return loadArtifactExecution(c.layerUnit, c.geometry, widths, c.stream, c.check, c.compute.step);
    }
    // The router takes its correction bias from the tensors just bound. No token ids are needed,
    // unlike with hash routing.
    static DeepSeekV4Router::Choice route(const ArtifactExecution& bound) {
        return DeepSeekV4Router::Learned{bound.plain.correctionBias};
    }
};

using Entry = v4layers::LayerUnitEntry<Kind>;

}  // namespace

// The text stands in for the key in the admission memo, so it must cover every field that
// operator== compares. A field left out would let two different geometries share one text, and the
// second would be admitted unchecked. Each number ends in a comma, which keeps 1 followed by 23
// apart from 12 followed by 3. A float 1.0 is written by its bits, as 1065353216.
std::string ContractKey::memoText() const {
    const Geometry& g = geometry;
    const auto& a = g.attention;
    v4layers::ContractKeyText t("compressed-learned", expertUnit.get());
    t.addLayerFields(g);
    // The attention fields follow the shared layer fields in a fixed order. The rotary parameters
    // write their frequency count before the list, so lists of different length cannot run
    // together.
    t.add(a.attentionHeads)
        .add(a.headDimension)
        .add(a.ropeDimension)
        .add(a.slidingWindow)
        .add(a.compressionRatio)
        .add(a.maximumPositionCount)
        .add(a.rmsNormEpsilon)
        .add(a.rotary);
    // text() can be called only on an rvalue and moves the string out, so t must not be used
    // afterwards.
    return std::move(t).text();
}

// Throws at the first test that fails: the width arithmetic, then the shared identity, then the
// tensor contract.
void checkContract(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                   const Geometry& geometry) {
    // The widths are computed only for the overflow error they may throw, before a contract is
    // built from the same geometry.
    const Geometry& g = geometry;
    (void)g.weightElementCounts();
    v4layers::checkUnitIdentity(
        layerUnit, expertUnit, g,
        "layer manifest, expert unit, and compressed learned geometry do not share one identity");
    // The contract is derived from the geometry by the same function that loadArtifactExecution
    // uses, so what is checked here is also what is read there.
    v4layers::checkExecutableContract(layerUnit, v4layers::compressedLearnedContract(g));
}

// The expert unit is passed along with the text because the text holds only its address. While the
// memo entry keeps the unit alive, no other unit can take that address and match by accident.
bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key) {
    return v4layers::admitOnce(layerUnit, key.memoText(), key.expertUnit,
                               [&] { checkContract(layerUnit, *key.expertUnit, key.geometry); });
}

// Binds what one step needs but does not call checkContract itself, so admission has to come
// first. The widths argument is ignored, since the contract is rebuilt from the geometry.
ArtifactExecution loadArtifactExecution(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const Widths& /*widths: the contract's own*/,
                                        tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                                        OneTokenStep* step) {
    const Geometry& g = geometry;
    // Checked once before the first read, so a cancelled run stops here; the reader also gets the
    // check for its own work.
    checkCancellation();
    // The reader carries the layer's name prefix, so the names below are relative to the layer.
    const v4layers::ContractReads r{{layerUnit, v4layers::layerTensorPrefix(g.layer), stream, checkCancellation, step},
                                    v4layers::compressedLearnedContract(g)};
    ArtifactExecution execution;
    // Nine direct reads and two hyper-connection triples fill the fifteen tensors. The compressor
    // and bias fields start as a scalar 0, so a forgotten assignment would still compile and leave
    // that placeholder in the step.
    PlainWeights& p = execution.plain;
    p.attentionNorm = r.plain("attn_norm.weight");
    p.queryNorm = r.plain("attn.q_norm.weight");
    p.keyValueNorm = r.plain("attn.kv_norm.weight");
    p.sinks = r.plain("attn.attn_sink");
    p.compressorPositionalBias = r.plain("attn.compressor.ape");
    p.compressorNorm = r.plain("attn.compressor.norm.weight");
    // One call fills three tensors through its output arguments: function, scale and base, in that
    // order.
    r.hyperConnection("hc_attn", p.attentionHyperFunction, p.attentionHyperScale, p.attentionHyperBase);
    p.ffnNorm = r.plain("ffn_norm.weight");
    p.router = r.plain("ffn.gate.weight");
    p.correctionBias = r.plain("ffn.gate.bias");
    r.hyperConnection("hc_ffn", p.ffnHyperFunction, p.ffnHyperScale, p.ffnHyperBase);

    Projections& q = execution.projections;
    q.queryA = r.blockFP8("attn.wq_a.weight");
    q.queryB = r.blockFP8("attn.wq_b.weight");
    q.windowKeyValue = r.blockFP8("attn.wkv.weight");
    // The two compressor projections are read as plain float32, while the other matrices here go
    // through block-FP8 or the grouped output.
    q.compressorValue = r.plainProjection("attn.compressor.wkv.weight", tensor::float32);
    q.compressorGate = r.plainProjection("attn.compressor.wgate.weight", tensor::float32);
    q.attentionOutput = r.groupedOutput(g.outputGroups);
    // The numbers do not follow the order gate, up, down: w2 is the down projection and w3 the up
    // one.
    q.sharedGate = r.blockFP8("ffn.shared_experts.w1.weight");
    q.sharedDown = r.blockFP8("ffn.shared_experts.w2.weight");
    q.sharedUp = r.blockFP8("ffn.shared_experts.w3.weight");
    return execution;
}

PrefillResult prefillPaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                           tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                           const DeepSeekV4LayerCompute& compute) {
    // The call is filled by position. The two empty slots after the residual are the token ids and
    // vocabulary size of hash routing; the empty position and null state mark a prefill.
    return Entry::prefill({residual, std::nullopt, std::nullopt, layerUnit, expertUnit, geometry, experts,
                           positionLimit, std::nullopt, nullptr, stream, checkCancellation, compute});
}

DecodeResult decodePaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                         const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                         PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                         tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                         const DeepSeekV4LayerCompute& compute) {
    // Here the position limit is empty, and the position and state are set instead. The state goes
    // in by address, so it must stay alive until the call returns.
    return Entry::decode({residual, std::nullopt, std::nullopt, layerUnit, expertUnit, geometry, experts, std::nullopt,
                          position, &state, stream, checkCancellation, compute});
}

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
