// The sliding-window hash layer over its layer unit: contract key, admission, binding and the
// paged entry points.
#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"

#include <utility>

#include "deepseek-v4/layers/ContractKeyText.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/LayerUnitBinding.hpp"
#include "deepseek-v4/layers/LayerUnitCall.hpp"
#include "deepseek-v4/layers/LayerUnitProjections.hpp"
#include "deepseek-v4/layers/V4LayerContracts.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

namespace {

using tensor::array;
using PlainDType = DeepSeekV4LayerArtifact::PlainDType;

// What the hash-window kind's layer-unit call gives the shared entry points.
struct Kind {
    using Geometry = DeepSeekV4HashWindowBlock::Geometry;
    using State = DeepSeekV4HashWindowBlock::State;
    using Call = v4layers::LayerUnitCall<Geometry, State>;
    static constexpr const char* missingUnits = "hash-window execution requires its layer and expert units";
    static constexpr const char* foreignBackend =
        "paged backend was not constructed from this layer's validated expert unit";

    // The widths come first because weightElementCounts throws on overflow; they are returned so
    // that bind need not derive them again. Decode passes a one-element id list, so the rule of
    // one id per row holds for both calls.
    static Widths checkCall(const Call& c) {
        const Widths widths = c.geometry.weightElementCounts();
        checkResidual(c.residual, *c.tokenIds, c.geometry);
        return widths;
    }
    // The key carries everything the contract is checked against, so a different expert unit,
    // geometry or vocabulary size makes a different key.
    static void admit(const Call& c) {
        admitContract(*c.layerUnit, ContractKey{c.expertUnit, c.geometry, *c.vocabularySize});
    }
    // The ids against the vocabulary, then the decode position and state, or the prefill's limit
    // (the core checks it too, but only after the binding has read the plain tensors).
    static void checkPlace(const Call& c) {
        // With a vocabulary of 100, ids 0 to 99 pass and 100 is refused. The range matters because
        // the ids later select rows of the token-to-expert map. Whether a state is present tells
        // decode from prefill, here and in the message.
        const std::int64_t vocabulary = *c.vocabularySize;
        for (const std::int64_t id : *c.tokenIds) {
            if (id < 0 || id >= vocabulary) {
                throw DeepSeekV4Error(
                    DeepSeekV4Error::Routing{std::string(c.state ? "hash-window token id" : "hash-window token ids") +
                                             " must be inside 0..<" + std::to_string(vocabulary)});
            }
        }
        if (c.state) {
            // decodePaged always fills position along with state, which is why position can be
            // dereferenced without a test of its own.
            checkDecodePosition(c.residual, *c.position, *c.state, c.geometry, c.identity());
        } else {
            DeepSeekV4CompressedIndexedBlock::checkPositionLimit(c.residual.shape(0), c.positionLimit,
                                                                 c.geometry.maximumPositionCount);
        }
    }
    // Cancellation is polled before the timed part begins, so a cancelled call does not start
    // reading tensors. The compute step is passed on, so the projections are bound for the step
    // this call runs with.
    static LoadedArtifactExecution bind(const Call& c, const Widths& widths) {
        c.check();
        return v4layers::timedBinding(*c.layerUnit, [&] {
            return loadArtifactExecution(c.layerUnit, c.geometry, widths, *c.vocabularySize, c.stream, c.check,
                                         c.compute.step);
        });
    }
    // The compute value is passed whole; the prefill core itself drops the one-token step and
    // keeps the splits.
    static auto prefill(const Call& c, const LoadedArtifactExecution& bound) {
        return DeepSeekV4HashWindowBlock::prefill(
            c.residual, *c.tokenIds, bound.tokenExpertMap, bound.plain, bound.projections, c.geometry, c.experts,
            c.positionLimit, c.identity(), c.check, c.accounting(), c.validateFiniteness(), c.compute);
    }
    // front() is the only id, since decodePaged builds the list from a single token.
    static auto decode(const Call& c, const LoadedArtifactExecution& bound) {
        return DeepSeekV4HashWindowBlock::decode(
            c.residual, c.tokenIds->front(), bound.tokenExpertMap, bound.plain, bound.projections, c.geometry,
            c.experts, *c.position, *c.state, c.identity(), c.check, c.accounting(), c.validateFiniteness(), c.compute);
    }
};

using Entry = v4layers::LayerUnitEntry<Kind>;

}  // namespace

// Text form of the key that admitContract hands to admitOnce. A Geometry field that affects the
// contract must be added here too; otherwise two geometries that differ only in that field would
// give the same text.
std::string ContractKey::memoText() const {
    const Geometry& g = geometry;
    v4layers::ContractKeyText t("hash-window", expertUnit.get());
    t.addLayerFields(g);
    t.add(g.attentionHeads)
        .add(g.headDimension)
        .add(g.ropeDimension)
        .add(g.slidingWindow)
        .add(g.maximumPositionCount)
        .add(g.rotary)
        .add(vocabularySize);
    return std::move(t).text();
}

// Despite its name it returns no weights: it throws if the units and the geometry do not fit
// together. The element counts are computed only for their overflow check and then dropped.
void loadWeights(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                 const Geometry& geometry, std::int64_t vocabularySize) {
    const Geometry& g = geometry;
    (void)g.weightElementCounts();
    // Layer unit, expert unit and geometry are matched before the tensors are compared with the
    // contract, so a mixed-up pair is reported as such.
    v4layers::checkUnitIdentity(layerUnit, expertUnit, g,
                                "layer manifest, expert unit, and hash-window geometry do not share one identity");
    if (vocabularySize < 1) throw DeepSeekV4Error::configuration("hash-window vocabulary size must be positive");
    // loadArtifactExecution builds its reads from the same contract function and arguments, so the
    // tensors checked here are the ones bound there.
    v4layers::checkExecutableContract(layerUnit, v4layers::hashWindowContract(g, vocabularySize));
}

// The lambda captures by reference, so it is valid only during this call. It dereferences
// key.expertUnit, which must not be null when it runs.
bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key) {
    return v4layers::admitOnce(layerUnit, key.memoText(), key.expertUnit,
                               [&] { loadWeights(layerUnit, *key.expertUnit, key.geometry, key.vocabularySize); });
}

// Binds one layer's tensors by name. The names below are relative to the layer prefix, except for
// the expert map, whose full name is put together here. Expects a unit that has passed
// admitContract, as it does not repeat the identity check.
LoadedArtifactExecution loadArtifactExecution(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                              const Geometry& geometry, const Widths& /*widths: the contract's own*/,
                                              std::int64_t vocabularySize, tensor::StreamOrDevice stream,
                                              const CancellationCheck& checkCancellation, OneTokenStep* step) {
    const Geometry& g = geometry;
    const std::string prefix = v4layers::layerTensorPrefix(g.layer);
    // The map comes from the unit's own cache, while the two empty braces are the plain weights
    // and projections filled in below.
    LoadedArtifactExecution execution{layerUnit->cachedExpertMap(prefix + "ffn.gate.tid2eid", vocabularySize,
                                                                 g.expertsPerToken, g.expertCount, checkCancellation),
                                      {},
                                      {}};
    const v4layers::ContractReads r{{layerUnit, prefix, stream, checkCancellation, step},
                                    v4layers::hashWindowContract(g, vocabularySize)};
    PlainWeights& p = execution.plain;
    p.attentionNorm = r.plain("attn_norm.weight");
    p.queryNorm = r.plain("attn.q_norm.weight");
    p.keyValueNorm = r.plain("attn.kv_norm.weight");
    p.sinks = r.plain("attn.attn_sink");
    // One call fills three tensors, in the order function, scale, base; the feed-forward call
    // below uses the same order.
    r.hyperConnection("hc_attn", p.attentionHyperFunction, p.attentionHyperScale, p.attentionHyperBase);
    p.ffnNorm = r.plain("ffn_norm.weight");
    p.router = r.plain("ffn.gate.weight");
    r.hyperConnection("hc_ffn", p.ffnHyperFunction, p.ffnHyperScale, p.ffnHyperBase);

    Projections& q = execution.projections;
    q.queryA = r.blockFP8("attn.wq_a.weight");
    q.queryB = r.blockFP8("attn.wq_b.weight");
    q.keyValue = r.blockFP8("attn.wkv.weight");
    // The numbering does not follow the order of use: w1 is the gate, w2 the down projection and
    // w3 the up projection.
    q.sharedGate = r.blockFP8("ffn.shared_experts.w1.weight");
    q.sharedDown = r.blockFP8("ffn.shared_experts.w2.weight");
    q.sharedUp = r.blockFP8("ffn.shared_experts.w3.weight");
    // The attention output arrives as [T, h, D]; the grouped projection takes its rows flat.
    q.attentionOutput = [grouped = r.groupedOutput(g.outputGroups)](const array& x) {
        // Keeps the token axis and joins the rest: [1, 64, 512] becomes [1, 32768]. The grouped
        // projection is captured by value, so it outlives the local reader r.
        return grouped(tensor::reshape(x, {x.shape(0), -1}));
    };
    return execution;
}

PrefillResult prefillPaged(const array& residual, const std::vector<std::int64_t>& tokenIds,
                           std::int64_t vocabularySize, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                           tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                           const DeepSeekV4LayerCompute& compute) {
    // The empty position and null state mark this call as a prefill for checkPlace.
    return Entry::prefill({residual, tokenIds, vocabularySize, layerUnit, expertUnit, geometry, experts, positionLimit,
                           std::nullopt, nullptr, stream, checkCancellation, compute});
}

DecodeResult decodePaged(const array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                         const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                         const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                         PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                         tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                         const DeepSeekV4LayerCompute& compute) {
    // The state is passed by address and only borrowed, so it must stay alive for the whole call.
    // The empty optional is the position limit, which decode takes from the state instead.
    return Entry::decode({residual, std::vector<std::int64_t>{tokenId}, vocabularySize, layerUnit, expertUnit, geometry,
                          experts, std::nullopt, position, &state, stream, checkCancellation, compute});
}

}  // namespace corvane::DeepSeekV4HashWindowBlock
