/*
 * Sets up a model's weights and the reads behind them, and gives out the weights each pass needs.
 * The constructor checks the options, then builds the pipeline and reads, the expert store, the
 * binder, the pinned weights and at last the stream, each resting on the ones before. The model,
 * the stream and the expert store share one reads object, so a method that changes the pipeline
 * has to hand the new one to each of them. Changes of schedule or pipeline check the arena before
 * the stream is touched, and the stored schedule is updated only after the steps that can refuse
 * it.
 */
#include "qwen4/model/Qwen4Model.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {
namespace {

// Throws instead of wrapping, so a byte total is either exact or an error.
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

// Filled by position, so the order here has to follow the order of Geometry's fields.
Qwen4GatedDeltaNet::Geometry gatedDeltaNetGeometryOf(const Qwen4Config& c) {
    return Qwen4GatedDeltaNet::Geometry{c.hiddenSize,
                                        c.linearKeyHeadCount,
                                        c.linearValueHeadCount,
                                        c.linearKeyHeadDimension,
                                        c.linearValueHeadDimension,
                                        c.linearConvolutionKernel,
                                        c.rmsNormEpsilon};
}

// Any norm convention other than folded is taken as offsetOne.
Qwen4SparseAttentionGeometry attentionGeometryOf(const Qwen4Config& c, const Qwen4ArtifactBehaviour& behaviour) {
    // The configuration reader refuses a product that is not finite or leaves 64 bits; this
    // repeats the refusal as a configuration error for a configuration built some other way.
    const auto convention = behaviour.normConvention == Qwen4NormWeightConvention::folded
                                ? Qwen4SparseAttentionNormConvention::folded
                                : Qwen4SparseAttentionNormConvention::offsetOne;
    return Qwen4SparseAttentionGeometry::of(c, convention, behaviour.tieRule);
}

}  // namespace

std::int64_t Qwen4Model::ResidentBytes::total() const {
    return checkedSum(checkedSum(checkedSum(layerDense, finalMixer), head), experts);
}

// Needs no model, so the size can be known before one is built. The pins and the head window enter
// into it; the read-ahead does not, and ownPipeline adds that on top.
std::uint64_t Qwen4Model::readArenaHeldBytes(const Qwen4Container& container, const Qwen4ModelOptions& options) {
    const Qwen4Residency& pins = options.residency;
    return Qwen4ReadArena::heldBytes(
        Qwen4ReadArena::inputsOf(Qwen4ByteCensus::make(container.manifest(), container.config()), pins.pinsLayerDense,
                                 pins.pinsHead, pins.pinsExperts, options.streamSchedule.headWindowTiles));
}

namespace {

// A pipeline of the model's own: its arena holds what a pass holds and the schedule's read-ahead.
std::shared_ptr<ReadPipeline> ownPipeline(const Qwen4Container& container, const Qwen4ModelOptions& options) {
    const std::uint64_t held = Qwen4Model::readArenaHeldBytes(container, options);
    const std::uint64_t ahead = options.streamSchedule.readAheadBytes == 0
                                    ? 0
                                    : Qwen4ReadArena::denseItemBytes(options.streamSchedule.readAheadBytes);
    // Two limits apply: the unsigned sum must not overflow, and the result must also fit the
    // signed byte count the pipeline's configuration takes.
    const auto arena = checkedAdd(held, ahead);
    if (!arena || *arena > static_cast<std::uint64_t>(INT64_MAX)) {
        throw Qwen4Error::configuration("the model's read arena leaves 64 bits");
    }
    // The size is raised to at least one granule, so a model that holds nothing during a pass
    // still gets a non-empty arena. The same ahead value that was added to the size is passed on
    // as the read-ahead, which checkArena subtracts again.
    return std::make_shared<ReadPipeline>(ReadPipelineConfiguration::overArena(
        static_cast<std::int64_t>(
            Qwen4ReadArena::mappedBytes(std::max<std::uint64_t>(*arena, Qwen4ReadArena::granuleBytes))),
        ahead, static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes), options.readQueueDepth,
        container.usesUncachedReads()));
}

// Refuses a pipeline whose arena, read-ahead aside, holds less than a pass holds at once.
void checkArena(const ReadPipeline& pipeline, std::uint64_t held) {
    const ReadPipelineConfiguration& c = pipeline.configuration();
    // Clamped before the cast: an arena of 100 B with a read-ahead of 300 B would give -200, a
    // huge unsigned number that passes the test. With 1000 B and 300 B the room is 700 B, and a
    // pass that holds 800 B is refused.
    const auto room = static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.arenaBytes - c.readAheadBytes));
    if (room < held) {
        throw Qwen4Error::configuration("the read pipeline's arena holds " + std::to_string(room) +
                                        " B beside its read-ahead; a pass holds " + std::to_string(held) + " B");
    }
}

}  // namespace

Qwen4Model::Qwen4Model(std::shared_ptr<const Qwen4Container> container, Qwen4ModelOptions options)
    : container_(std::move(container)), options_(std::move(options)) {
    // The parameter has been moved from, so the member is used from here on. It must not be null.
    const Qwen4Config& config = container_->config();
    // The option checks come before the pipeline is made, so a bad option fails without an arena
    // being set up. A rollback window of 0 is allowed.
    if (options_.rollbackWindow < 0) {
        throw Qwen4Error::configuration("rollback window " + std::to_string(options_.rollbackWindow) + " is negative");
    }
    if (config.indexerKeyValueHeadCount != 1) {
        throw Qwen4Error::unsupportedArchitecture(
            "indexer_kv_heads " + std::to_string(config.indexerKeyValueHeadCount) + "; QSA's indexer has one key head");
    }
    if (options_.streamSchedule.headWindowTiles < 1) {
        throw Qwen4Error::configuration("a head window of " + std::to_string(options_.streamSchedule.headWindowTiles) +
                                        " tiles");
    }
    plan_ = config.layerPlan();
    Qwen4SparseAttentionGeometry attention = attentionGeometryOf(config, container_->behaviour());
    hasher_.emplace(container_->ngramGeometry());
    if (options_.profile != Qwen4ProfileMode::off) profile_ = std::make_unique<Qwen4DecodeProfile>(options_.profile);
    std::shared_ptr<ReadPipeline> pipeline = options_.readPipeline;
    // Remembered because only a pipeline of the model's own may be rebuilt when the schedule
    // changes; see headWindows.
    ownsPipeline_ = pipeline == nullptr;
    if (ownsPipeline_) pipeline = ownPipeline(*container_, options_);
    checkArena(*pipeline, readArenaHeldBytes(*container_, options_));
    // The pipeline now lives on through reads_ alone on the model's side. A reference left in the
    // options would keep it alive after releaseReadPipeline.
    options_.readPipeline.reset();
    reads_ = std::make_shared<Qwen4WeightReads>(container_, std::move(pipeline));
    if (options_.residency.pinsExperts) {
        experts_ = Qwen4ExpertStore::makeResident(reads_);
    } else {
        experts_ = Qwen4ExpertStore::make(reads_, options_.verifiesTileDigests);
    }
    tiles_ = std::make_unique<Qwen4ExpertTiles>(experts_);
    // Last use of the local attention geometry, which is moved away here. The final argument makes
    // the binder evaluate what it binds exactly when the layers are pinned; streamed weights are
    // returned without that evaluation.
    binder_.emplace(container_, plan_, gatedDeltaNetGeometryOf(config), std::move(attention),
                    options_.residency.pinsLayerDense);
    if (options_.residency.pinsLayerDense) {
        // Collected in a local and moved into the member once each layer is bound.
        std::vector<Qwen4LayerWeights> layers;
        layers.reserve(plan_.layers.size());
        for (std::size_t place = 0; place < plan_.layers.size(); ++place) {
            const Qwen4LayerSpec& layer = plan_.layers[place];
            layers.push_back(binder_->layerWeights(
                layer.index, layer,
                reads_->readTensors(binder_->layerTensorNames().at(static_cast<std::size_t>(layer.index)),
                                    Qwen4ReadCounter::Category::layerDense, true)));
        }
        pinnedLayers_ = std::move(layers);
        // The final mixer has no option of its own and is pinned together with the layers. The
        // call also fills finalMixerBytes_, which residentBytes reports.
        pinnedFinalMixer_ = binder_->finalMixerWeights(
            reads_->readTensors(binder_->finalMixerTensorNames(), Qwen4ReadCounter::Category::finalMixer, true),
            finalMixerBytes_);
    }
    if (options_.residency.pinsHead) {
        std::vector<AffineWeights> head;
        for (std::int64_t tile = 0; tile < container_->headLayout().tileCount; ++tile) {
            head.push_back(reads_->headTile(tile));
        }
        // A second loop, so every tile has been requested before the first one is evaluated.
        for (const AffineWeights& tile : head) tensor::eval({tile.packed(), tile.scales(), tile.biases()});
        pinnedHead_ = std::move(head);
    }
    // streamSources gives out the plain addresses of these two lists, so they must be set before
    // the headWindows call below.
    layerNames_ = std::make_shared<const std::vector<std::vector<std::string>>>(binder_->layerTensorNames());
    finalMixerNames_ = std::make_shared<const std::vector<std::string>>(binder_->finalMixerTensorNames());
    stream_ = std::make_unique<Qwen4WeightStream>(reads_, static_cast<std::int64_t>(plan_.layers.size()));
    // The schedule passed is the one already stored, so this takes the branch that keeps the
    // pipeline: it checks the arena again and sets up the stream.
    headWindows(options_.streamSchedule.readAheadBytes, options_.streamSchedule.headWindowTiles);
}

// The pointers borrow from the container and the model's name lists and are valid only while those
// live.
Qwen4StreamCycle::Sources Qwen4Model::streamSources() const {
    return Qwen4StreamCycle::Sources{&container_->manifest(),
                                     layerNames_.get(),
                                     finalMixerNames_.get(),
                                     container_->headLayout().tileCount,
                                     container_->headLayout().tileStride,
                                     options_.residency.pinsLayerDense,
                                     options_.residency.pinsHead};
}

void Qwen4Model::headWindows(std::uint64_t readAheadBytes, std::int64_t headWindowTiles) {
    const Qwen4StreamCycle::Sources sources = streamSources();
    // Checked before anything changes: the cycle's own refusals, then the arena for the new window.
    (void)Qwen4StreamCycle::build(sources, headWindowTiles);
    // Work goes on in a copy, so a refusal on the way leaves options_ with the old schedule.
    Qwen4ModelOptions next = options_;
    next.streamSchedule = Qwen4StreamSchedule{readAheadBytes, headWindowTiles};
    if (ownsPipeline_ && !(next.streamSchedule == options_.streamSchedule)) {
        // Built before the stream is touched, since it can throw. The old pipeline is still held
        // by reads_ at this point, so for a moment both arenas exist.
        std::shared_ptr<ReadPipeline> pipeline = ownPipeline(*container_, next);
        stream_->headWindows(readAheadBytes, headWindowTiles, sources);
        reads_ = std::make_shared<Qwen4WeightReads>(container_, std::move(pipeline));
        stream_->setReads(reads_);
        experts_->setReads(reads_);
    } else {
        // After releaseReadPipeline there are no reads and so no arena to check; the stream and
        // the stored schedule are still updated.
        if (reads_) checkArena(*reads_->pipeline(), readArenaHeldBytes(*container_, next));
        stream_->headWindows(readAheadBytes, headWindowTiles, sources);
    }
    options_.streamSchedule = next.streamSchedule;
}

// The stream and the pending tile reads let go first, then the store, and the model's own
// reference last. Afterwards reads_ is null, and layerWeights without arrays dereferences it, so a
// pipeline has to be supplied again before the next streamed read.
void Qwen4Model::releaseReadPipeline() {
    stream_->release();
    tiles_->dropPending();
    experts_->setReads(nullptr);
    reads_.reset();
    countersAtFirstToken_.reset();
}

void Qwen4Model::useReadPipeline(std::shared_ptr<ReadPipeline> pipeline, const Qwen4StreamSchedule& schedule) {
    if (!pipeline) throw Qwen4Error::configuration("no read pipeline");
    Qwen4ModelOptions next = options_;
    next.streamSchedule = schedule;
    // Checked against the new schedule before anything is replaced, so a pipeline that is too
    // small leaves the current one in use.
    checkArena(*pipeline, readArenaHeldBytes(*container_, next));
    const Qwen4StreamCycle::Sources sources = streamSources();
    stream_->headWindows(schedule.readAheadBytes, schedule.headWindowTiles, sources);
    reads_ = std::make_shared<Qwen4WeightReads>(container_, std::move(pipeline));
    stream_->setReads(reads_);
    experts_->setReads(reads_);
    tiles_->dropPending();
    // The step and its counts are renewed together, so nothing recorded while the former pipeline
    // was in use is carried over.
    step_ = std::make_unique<OneTokenStep>();
    stepCounts_.clear();
    // From here on headWindows only checks the arena and no longer builds a pipeline for a new
    // schedule.
    ownsPipeline_ = false;
    options_.streamSchedule = schedule;
    // The snapshot belongs to the former pipeline's counters and cannot be compared with those of
    // the new one.
    countersAtFirstToken_.reset();
}

std::optional<Qwen4DecodeProfile::Summary> Qwen4Model::profileSummary() const {
    if (!profile_) return std::nullopt;
    std::optional<ReadPipelineCounters> reads;
    // Read counters are given only when there is both a snapshot from the first token and a live
    // pipeline; otherwise the summary is made without them.
    if (countersAtFirstToken_ && reads_) reads = reads_->pipeline()->counters().since(*countersAtFirstToken_);
    return profile_->summary(reads);
}

// A destructor's body runs before any member is destroyed, so this order holds however the members
// are declared.
Qwen4Model::~Qwen4Model() {
    // Reads ahead go before the weights they were for.
    if (stream_) stream_->drop();
}

Qwen4LayerWeights Qwen4Model::layerWeights(std::int64_t index, const Qwen4LayerSpec& layer,
                                           std::optional<Qwen4NamedArrays> arrays) const {
    if (!arrays) {
        const auto& names = binder_->layerTensorNames();
        // The binder makes the same check, but the name list is indexed before the binder is
        // called. Arrays passed in by the caller skip this and rely on the binder's check.
        if (index < 0 || index >= static_cast<std::int64_t>(names.size())) {
            throw Qwen4Error(Qwen4Error::OperatorInput{"layer " + std::to_string(index) + " is outside the model's " +
                                                       std::to_string(names.size()) + " layers"});
        }
        arrays = reads_->readTensors(names[static_cast<std::size_t>(index)], Qwen4ReadCounter::Category::layerDense);
    }
    return binder_->layerWeights(index, layer, std::move(*arrays));
}

// Not const, because each successful binding also stores the byte count in finalMixerBytes_.
Qwen4GatedResidual::Weights Qwen4Model::finalMixerWeights(std::optional<Qwen4NamedArrays> arrays) {
    if (!arrays) arrays = reads_->readTensors(binder_->finalMixerTensorNames(), Qwen4ReadCounter::Category::finalMixer);
    return binder_->finalMixerWeights(std::move(*arrays), finalMixerBytes_);
}

Qwen4FeedForwardOutput Qwen4Model::feedForward(const tensor::array& x, const Qwen4LayerWeights& weights,
                                               std::int64_t layer) {
    // Refers to the router and shared expert inside weights rather than owning them, so it is good
    // only for the call below.
    const Qwen4FeedForwardInput input{weights.router,
                                      weights.shared,
                                      layer,
                                      config().expertsPerToken,
                                      container_->behaviour().routerArithmetic,
                                      options_.expertSchedule,
                                      expertPriority_};
    // With plannedStep off the stages pointer is null and even a single position takes the
    // ordinary graph; the routed step itself is used either way.
    return qwen4FeedForward(x, input, *experts_,
                            {*tiles_, step_->routed(), routedHalf_, options_.plannedStep ? step_.get() : nullptr},
                            profile_.get());
}

// Counts what is held, not what is streamed: an unpinned part stays 0.
Qwen4Model::ResidentBytes Qwen4Model::residentBytes() const {
    ResidentBytes bytes;
    if (pinnedLayers_) {
        for (const Qwen4LayerWeights& layer : *pinnedLayers_)
            bytes.layerDense = checkedSum(bytes.layerDense, layer.bytes);
    }
    // The test is on the pinned weights, not on the byte count, since a streamed binding sets
    // finalMixerBytes_ too.
    if (pinnedFinalMixer_) bytes.finalMixer = finalMixerBytes_;
    if (pinnedHead_) {
        for (const AffineWeights& tile : *pinnedHead_) bytes.head = checkedSum(bytes.head, tileBytes(tile));
    }
    bytes.experts = experts_->residentBytes();
    return bytes;
}

}  // namespace corvane
