#include "qwen4/model/Qwen4Model.hpp"

#include <string>
#include <utility>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {
namespace {

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw Qwen4Error::configuration("resident bytes exceed Int64.max");
    return sum;
}

std::int64_t tileBytes(const AffineWeights& tile) {
    return checkedSum(checkedSum(static_cast<std::int64_t>(tile.packed().nbytes()),
                                 static_cast<std::int64_t>(tile.scales().nbytes())),
                      static_cast<std::int64_t>(tile.biases().nbytes()));
}

Qwen4GatedDeltaNet::Geometry gatedDeltaNetGeometryOf(const Qwen4Config& c) {
    return Qwen4GatedDeltaNet::Geometry{c.hiddenSize,
                                        c.linearKeyHeadCount,
                                        c.linearValueHeadCount,
                                        c.linearKeyHeadDimension,
                                        c.linearValueHeadDimension,
                                        c.linearConvolutionKernel,
                                        c.rmsNormEpsilon};
}

Qwen4SparseAttentionGeometry attentionGeometryOf(const Qwen4Config& c, const Qwen4ArtifactBehaviour& behaviour) {
    // The configuration reader refuses a product that is not finite or leaves 64 bits; this
    // repeats the refusal as a configuration error for a configuration built some other way.
    const std::int64_t rotary = c.rotaryDimension();
    const auto convention = behaviour.normConvention == Qwen4NormWeightConvention::folded
                                ? Qwen4SparseAttentionNormConvention::folded
                                : Qwen4SparseAttentionNormConvention::offsetOne;
    return Qwen4SparseAttentionGeometry(c.hiddenSize, c.attentionHeadCount, c.keyValueHeadCount,
                                        c.attentionHeadDimension, rotary, c.ropeTheta, c.indexerHeadCount,
                                        c.indexerHeadDimension, c.indexerBudget, c.indexerCompressRatio,
                                        c.rmsNormEpsilon, convention, behaviour.tieRule);
}

}  // namespace

std::int64_t Qwen4Model::ResidentBytes::total() const {
    return checkedSum(checkedSum(checkedSum(layerDense, finalMixer), head), experts);
}

Qwen4Model::Qwen4Model(std::shared_ptr<const Qwen4Container> container, Qwen4ModelOptions options)
    : container_(std::move(container)), options_(std::move(options)) {
    const Qwen4Config& config = container_->config();
    if (options_.rollbackWindow < 0) {
        throw Qwen4Error::configuration("rollback window " + std::to_string(options_.rollbackWindow) + " is negative");
    }
    if (config.indexerKeyValueHeadCount != 1) {
        throw Qwen4Error::unsupportedArchitecture(
            "indexer_kv_heads " + std::to_string(config.indexerKeyValueHeadCount) + "; QSA's indexer has one key head");
    }
    plan_ = config.layerPlan();
    Qwen4SparseAttentionGeometry attention = attentionGeometryOf(config, container_->behaviour());
    hasher_.emplace(container_->ngramGeometry());
    if (options_.profile != Qwen4ProfileMode::off) profile_ = std::make_unique<Qwen4DecodeProfile>(options_.profile);
    if (options_.residency.pinsExperts) {
        experts_ = Qwen4ExpertStore::makeResident(container_);
    } else {
        std::int64_t slots = 0;
        if (options_.expertPoolSlots) {
            slots = *options_.expertPoolSlots;
        } else if (__builtin_mul_overflow(config.expertsPerToken, std::int64_t{3}, &slots)) {
            throw Qwen4Error::configuration("3 x experts per token exceeds Int64.max");
        }
        // Expert read timings only feed the profile's summary.
        experts_ = Qwen4ExpertStore::make(container_, slots, options_.expertQueueDepth, options_.verifiesTileDigests,
                                          profile_ ? std::make_shared<DeepSeekV41ExpertReadTimings>() : nullptr);
    }
    binder_.emplace(container_, plan_, gatedDeltaNetGeometryOf(config), std::move(attention),
                    options_.residency.pinsLayerDense);
    if (options_.residency.pinsLayerDense) {
        std::vector<Qwen4LayerWeights> layers;
        layers.reserve(plan_.layers.size());
        for (const Qwen4LayerSpec& layer : plan_.layers) layers.push_back(layerWeights(layer.index, layer));
        pinnedLayers_ = std::move(layers);
        pinnedFinalMixer_ = finalMixerWeights();
    }
    if (options_.residency.pinsHead) {
        std::vector<AffineWeights> head;
        for (std::int64_t tile = 0; tile < container_->headLayout().tileCount; ++tile) {
            head.push_back(container_->headTile(tile));
        }
        for (const AffineWeights& tile : head) tensor::eval({tile.packed(), tile.scales(), tile.biases()});
        pinnedHead_ = std::move(head);
    }
    layerNames_ = std::make_shared<const std::vector<std::vector<std::string>>>(binder_->layerTensorNames());
    finalMixerNames_ = std::make_shared<const std::vector<std::string>>(binder_->finalMixerTensorNames());
    stream_ = std::make_unique<Qwen4WeightStream>(qwen4ContainerStreamRead(container_, layerNames_, finalMixerNames_));
    headWindows(options_.streamSchedule.readAheadBytes, options_.streamSchedule.headWindowTiles);
}

void Qwen4Model::headWindows(std::uint64_t readAheadBytes, std::int64_t headWindowTiles) {
    const Qwen4StreamCycle::Sources sources{&container_->manifest(),
                                            layerNames_.get(),
                                            finalMixerNames_.get(),
                                            container_->headLayout().tileCount,
                                            container_->headLayout().tileStride,
                                            options_.residency.pinsLayerDense,
                                            options_.residency.pinsHead};
    stream_->headWindows(readAheadBytes, headWindowTiles, sources);
}

std::optional<Qwen4DecodeProfile::Summary> Qwen4Model::profileSummary() const {
    if (!profile_) return std::nullopt;
    return profile_->summary(experts_->readTimings().get(), readTimingsAtFirstToken_);
}

Qwen4Model::~Qwen4Model() {
    // The reader may be inside a read: it is joined before the weights and the store go.
    if (stream_) stream_->stop();
    if (experts_) experts_->shutdown();
}

Qwen4LayerWeights Qwen4Model::layerWeights(std::int64_t index, const Qwen4LayerSpec& layer,
                                           std::optional<Qwen4NamedArrays> arrays) const {
    return binder_->layerWeights(index, layer, std::move(arrays));
}

Qwen4GatedResidual::Weights Qwen4Model::finalMixerWeights(std::optional<Qwen4NamedArrays> arrays) {
    return binder_->finalMixerWeights(std::move(arrays), finalMixerBytes_);
}

Qwen4FeedForwardOutput Qwen4Model::feedForward(const tensor::array& x, const Qwen4LayerWeights& weights,
                                               const std::string& unit) const {
    const Qwen4FeedForwardInput input{weights.router,
                                      weights.shared,
                                      unit,
                                      config().expertsPerToken,
                                      container_->behaviour().routerArithmetic,
                                      options_.expertSchedule};
    return qwen4FeedForward(x, input, *experts_, profile_.get());
}

Qwen4Model::ResidentBytes Qwen4Model::residentBytes() const {
    ResidentBytes bytes;
    if (pinnedLayers_) {
        for (const Qwen4LayerWeights& layer : *pinnedLayers_)
            bytes.layerDense = checkedSum(bytes.layerDense, layer.bytes);
    }
    if (pinnedFinalMixer_) bytes.finalMixer = finalMixerBytes_;
    if (pinnedHead_) {
        for (const AffineWeights& tile : *pinnedHead_) bytes.head = checkedSum(bytes.head, tileBytes(tile));
    }
    bytes.experts = experts_->residentBytes();
    return bytes;
}

}  // namespace corvane
