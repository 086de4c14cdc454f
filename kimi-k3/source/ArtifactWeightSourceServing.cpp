// Serving the K3 model one layer at a time: the resident layer and its two halves, the binding of
// tensors into the weight records, the pinned tier and the read-ahead, the byte and residency
// accounting, the global rows and the metrics.
#include <map>

#include "experts/common/StickyByteCounters.hpp"
#include "kimi-k3/model/K3LayerShapes.hpp"
#include "kimi-k3/operators/K3KDA.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

// Adds up the arrays' sizes in memory, which may differ from their stored sizes. An overflow sets
// the caller's flag, which is not cleared here, so one bad sum marks all later accounting.
std::uint64_t widenedBytes(const std::vector<tensor::array>& arrays, bool& overflowed) {
    std::uint64_t total = 0;
    for (const tensor::array& array : arrays) stickyBytes::add(total, array.nbytes(), overflowed);
    return total;
}

// A view with one axis, made at once: the weight is read and dense, so no graph node is needed.
tensor::array oneDimensional(const tensor::array& array) {
    return tensor::reshaped_view(array, {static_cast<std::int32_t>(array.size())});
}

// norm × projection, both flattened and evaluated; a pair that cannot be multiplied is refused.
tensor::array residualScore(const tensor::array& norm, const tensor::array& projection, const std::string& normName) {
    const tensor::array a = oneDimensional(norm);
    const tensor::array b = oneDimensional(projection);
    // Only element counts are compared, so a projection stored as {1, 8} pairs with a norm stored
    // as {8}. The error carries the norm's name, with the projection's size as the expected shape.
    if (a.size() != b.size()) {
        throw TinyK3Error::shapeMismatch(normName, {static_cast<std::int64_t>(b.size())},
                                         {static_cast<std::int64_t>(a.size())});
    }
    tensor::array score = tensor::multiply(a, b);
    score.eval();
    return score;
}

// Views the taps as one row of kernel values per channel, whatever axes they were stored with.
// With a kernel of 4, 12 elements become {3, 4} and 10 are refused. The kernel is tested first so
// that the remainder never divides by zero. The -1 in the error marks the row count, which is
// free.
tensor::array convolutionTaps(const tensor::array& taps, std::int64_t kernel, const std::string& name) {
    if (kernel < 1 || taps.size() % static_cast<std::size_t>(kernel) != 0) {
        throw TinyK3Error::shapeMismatch(name, {-1, kernel},
                                         std::vector<std::int64_t>(taps.shape().begin(), taps.shape().end()));
    }
    return tensor::reshaped_view(taps, {static_cast<std::int32_t>(taps.size() / static_cast<std::size_t>(kernel)),
                                        static_cast<std::int32_t>(kernel)});
}

}  // namespace

ReadFileId ArtifactWeightSource::fileForLayer(std::int64_t layer) {
    // The layer manifests were loaded with the source's access: the file is opened through it and
    // rechecked at its first read of every pass.
    const FlagshipLayerStreams::DeterministicStream& stream = streams_[static_cast<std::size_t>(layer)].deterministic;
    return reads_->file(stream.path, {}, stream.codedReader);
}

// Layer files are those opened beyond the global ones counted in openFiles. After shutdown the
// reads are gone and the answer is 0.
std::size_t ArtifactWeightSource::openLayerFileCount() const {
    return reads_ ? static_cast<std::size_t>(reads_->fileCount() - globalFileCount_) : 0;
}

// Shared by the arena estimate and the real layer reads. Changing the join gap in only one of them
// would size the arena for reads other than those issued.
DenseLayerReads::Options ArtifactWeightSource::denseReadOptions() {
    DenseLayerReads::Options options;
    options.joinGapBytes = 0;
    return options;
}

// Plans the reads of the named tensors of one layer, for both staging and serial use; priority and
// ahead are what set the two apart. It counts no bytes: each caller accounts for them when its own
// reads are due to be counted.
std::unique_ptr<DenseLayerReads> ArtifactWeightSource::layerReads(std::int64_t layer,
                                                                  const std::vector<std::string>& names,
                                                                  std::int64_t priority, bool ahead) {
    const FlagshipLayerStreams::DeterministicStream& stream = streams_[static_cast<std::size_t>(layer)].deterministic;
    std::vector<DenseLayerReads::Tensor> tensors =
        ArtifactDenseLayout::tensors(*bands_[static_cast<std::size_t>(layer)], names, stream.path);
    DenseLayerReads::Options options = denseReadOptions();
    options.priority = priority;
    options.ahead = ahead;
    options.readStoredExtents = readStoredExtents_;
    return std::make_unique<DenseLayerReads>(pipeline_, fileForLayer(layer), std::move(tensors), options);
}

// The layer is not range-checked here or in tensorNames and stageLayer; callers pass an index in 0
// to layerCount() - 1.
ReadAheadPairSchedule::LayerBytes ArtifactWeightSource::layerBytes(std::int64_t layer) const {
    return layerBytes_[static_cast<std::size_t>(layer)];
}

std::vector<std::string> ArtifactWeightSource::tensorNames(std::int64_t layer) const {
    return plans_[static_cast<std::size_t>(layer)];
}

// Staging for the next pass needs its own priority: when the last layer stages layer 0 again,
// ranking it as this pass's layer 0 would place it as if it were already due. The staged bytes are
// not counted here but in attentionWeights, once the layer has been bound.
std::unique_ptr<DenseLayerReads> ArtifactWeightSource::stageLayer(std::int64_t layer, bool nextPass) {
    const std::int64_t priority = nextPass ? order_->nextPassPriority(layer, K3ReadOrder::Stage::layerDense)
                                           : order_->priority(layer, K3ReadOrder::Stage::layerDense);
    return layerReads(layer, plans_[static_cast<std::size_t>(layer)], priority, true);
}

// Serves single tensors from one set of reads covering the layer's whole plan. The first request
// for layer 5 creates the reads and counts all their bytes; the next name is taken from the same
// reads and adds nothing. Moving to another layer, or asking for a name no longer held, creates
// the reads again and counts the layer again.
RawTensor ArtifactWeightSource::readTensor(std::int64_t layer, const std::string& name) {
    if (!serialReads_ || serialLayer_ != layer || !serialReads_->holds(name)) {
        serialReads_ = layerReads(layer, plans_[static_cast<std::size_t>(layer)],
                                  order_->priority(layer, K3ReadOrder::Stage::layerDense), false);
        serialLayer_ = layer;
        addDeterministicBytes(serialReads_->tensorBytes(), false);
        if (successfulReadObserver_) successfulReadObserver_(serialReads_->tensorBytes());
    }
    // Still missing from fresh reads means that the name is not among the layer's planned tensors,
    // so repeating the read could not help.
    if (!serialReads_->holds(name)) {
        const std::string& path = streams_[static_cast<std::size_t>(layer)].deterministic.path;
        throw TinyK3Error::missingTensor(name + " (in " + path + ")");
    }
    return serialReads_->take(name);
}

// The overflow flag only ever goes from false to true here, so a total that was once inexact stays
// marked.
void ArtifactWeightSource::addDeterministicBytes(std::uint64_t bytes, bool overflowed) {
    if (overflowed) deterministicByteAccountingOverflowed_ = true;
    stickyBytes::add(deterministicBytesRead_, bytes, deterministicByteAccountingOverflowed_);
}

// Taking away more than is live is treated as broken accounting and not allowed to wrap: 100 live
// minus 150 gives 0 with the flag set. Once the flag is set, each later subtraction gives 0 too.
void ArtifactWeightSource::subtractLive(std::uint64_t bytes) {
    if (widenedAccountingOverflowed_ || bytes > liveWidenedBytes_) {
        liveWidenedBytes_ = 0;
        widenedAccountingOverflowed_ = true;
    } else {
        liveWidenedBytes_ -= bytes;
    }
}

// Drops whatever layer is held, including reads fetched for it, and can be called when none is.
// Setting serialLayer_ to -1 matches no layer. A half that releaseAttention already dropped is
// skipped, so its bytes are not subtracted twice.
void ArtifactWeightSource::releaseResident() {
    if (readAhead_) readAhead_->releaseLayer();
    serialReads_.reset();
    serialLayer_ = -1;
    if (!resident_) return;
    if (resident_->attention) subtractLive(resident_->attentionWidenedBytes);
    if (resident_->feedForward) subtractLive(resident_->feedForwardWidenedBytes);
    resident_.reset();
}

// Rebuilds the live total from the halves actually held instead of adding to the old one.
// Attention of 300 B gives 300, and feed-forward of 500 B then gives 800, or 500 if the attention
// half was released in between. It must run after a half and its byte count are both stored.
void ArtifactWeightSource::recordWidening() {
    const ResidentLayer& layer = *resident_;
    std::uint64_t live = 0;
    bool overflowed = widenedAccountingOverflowed_;
    if (layer.attention) stickyBytes::add(live, layer.attentionWidenedBytes, overflowed);
    if (layer.feedForward) stickyBytes::add(live, layer.feedForwardWidenedBytes, overflowed);
    widenedAccountingOverflowed_ = overflowed;
    liveWidenedBytes_ = overflowed ? stickyBytes::saturated : live;
    peakWidenedBytes_ = std::max(peakWidenedBytes_, liveWidenedBytes_);
    peakAttentionWidenedBytes_ = std::max(peakAttentionWidenedBytes_, layer.attentionWidenedBytes);
    peakFeedForwardWidenedBytes_ = std::max(peakFeedForwardWidenedBytes_, layer.feedForwardWidenedBytes);
    // The layer's full size counts both halves even when the attention half is already gone,
    // because releaseAttention leaves its byte count in place. This peak is therefore what holding
    // both at once would take, while peakWidenedBytes_ is what was really held.
    std::uint64_t whole = layer.attentionWidenedBytes;
    stickyBytes::add(whole, layer.feedForwardWidenedBytes, widenedAccountingOverflowed_);
    peakLayerWidenedBytes_ = std::max(peakLayerWidenedBytes_, whole);
    // Only the feed-forward call can raise this, since the attention half is always recorded while
    // the feed-forward half is still empty.
    if (layer.attention && layer.feedForward) ++coresidentHalfCount_;
}

// Requires resident_ to be set. A pinned layer is asked of the pin cache first, which is told
// whether this visit filled it; if the cache has no such tensor, or the layer is not pinned, the
// read-ahead supplies it.
tensor::array ArtifactWeightSource::fetchTensor(const std::string& name) {
    ResidentLayer& layer = *resident_;
    if (pins_ && layer.isPinned) {
        if (std::optional<tensor::array> pinned = pins_->serve(layer.index, name, layer.filledPinsNow)) return *pinned;
    }
    return readAhead_->takeTensor(layer.index, name);
}

// Makes a layer resident and binds its attention half, replacing the previous layer. A repeated
// call for the same layer returns the half already bound, without reading. Any failure leaves no
// layer resident, so the call can be made again.
TinyK3AttentionWeights ArtifactWeightSource::attentionWeights(std::int64_t layer) {
    if (resident_ && resident_->index == layer) {
        // A released half is refused and not read again, because its tensors have already been
        // taken from the reads.
        if (resident_->attention) return *resident_->attention;
        throw TinyK3Error::configuration("layer " + std::to_string(layer) +
                                         "'s attention weights were released and then asked for again; " +
                                         "a layer is consumed once, attention half first");
    }
    if (layer < 0 || layer >= layerCount()) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " requested but the artifact has " +
                                         std::to_string(layerCount()));
    }
    // The old layer is released before the new one is fetched, so the two are not held together.
    if (resident_) releaseResident();
    const bool pinned = pins_ && pins_->pins(layer);
    // The order is told of the new layer first, since the priorities asked for below are taken
    // from it.
    order_->layerFetched(layer);

    (void)readAhead_->fetchLayer(layer);
    // The stager's reads of this layer count as read when they are handed over.
    const std::uint64_t stagedBytes = readAhead_->residentStagedBytesRead();

    bool filledPinsNow = false;
    if (pinned) {
        // With rereadPinnedLayer unset the comparison is true for every layer, so a filled layer
        // is served from memory. When it names this layer, the whole layer is read and filled
        // again on each visit, and its bytes are counted each time.
        if (pins_->holds(layer) && configuration_.rereadPinnedLayer != layer) {
            pins_->noteServedPass();
        } else {
            // Pinned tensors live for the run: copied out of the reads, so that no read buffer stays.
            const std::uint64_t start = MonotonicClock::nowNanoseconds();
            std::map<std::string, RawTensor> tensors;
            try {
                const std::vector<std::string>& names = plans_[static_cast<std::size_t>(layer)];
                std::unique_ptr<DenseLayerReads> reads =
                    layerReads(layer, names, order_->priority(layer, K3ReadOrder::Stage::layerDense), false);
                addDeterministicBytes(reads->tensorBytes(), false);
                if (successfulReadObserver_) successfulReadObserver_(reads->tensorBytes());
                for (const std::string& name : names) tensors.emplace(name, reads->take(name, true));
            } catch (...) {
                readAhead_->noteSerialReadSeconds(MonotonicClock::secondsSince(start));
                readAhead_->releaseLayer();
                throw;
            }
            readAhead_->noteSerialReadSeconds(MonotonicClock::secondsSince(start));
            pins_->fill(layer, std::move(tensors));
            filledPinsNow = true;
        }
    }
    // Must be set before binding, because fetchTensor looks up the layer index and the pin state
    // in it. The halves start empty and their byte counts at 0.
    resident_ = ResidentLayer{layer, pinned, filledPinsNow, std::nullopt, std::nullopt, 0, 0};

    std::optional<TinyK3AttentionWeights> half;
    try {
        half = bindAttention(layer);
    } catch (...) {
        // Without this, the layer would stay resident with an empty attention half, and a second
        // attempt would be refused as a released half instead of being read again.
        if (resident_ && resident_->index == layer) releaseResident();
        throw;
    }
    resident_->attention = half;
    resident_->attentionWidenedBytes = widenedBytes(half->arrays(), widenedAccountingOverflowed_);
    recordWidening();
    // Staged bytes are counted and reported only once the half is bound, so a layer that fails to
    // bind adds none. Serial reads and pin fills have already counted their own bytes.
    addDeterministicBytes(stagedBytes, false);
    if (stagedBytes > 0 && successfulReadObserver_) successfulReadObserver_(stagedBytes);
    // The next layer is scheduled last, after this one has bound without error.
    readAhead_->scheduleNext(layer);
    return *half;
}

// Binds the second half of the resident layer. If the layer is not resident, attentionWeights runs
// first and the attention half stays bound as well. After releaseAttention this still works,
// because resident_ remains. Asking twice returns the same half.
TinyK3FeedForwardWeights ArtifactWeightSource::feedForwardWeights(std::int64_t layer) {
    if (!resident_ || resident_->index != layer) attentionWeights(layer);
    if (resident_->feedForward) return *resident_->feedForward;
    std::optional<TinyK3FeedForwardWeights> half;
    try {
        half = bindFeedForward(layer);
    } catch (...) {
        // A failure drops the whole layer, including an attention half that had bound correctly,
        // so a retry starts again from the attention half.
        if (resident_ && resident_->index == layer) releaseResident();
        throw;
    }
    resident_->feedForward = half;
    resident_->feedForwardWidenedBytes = widenedBytes(half->arrays(), widenedAccountingOverflowed_);
    recordWidening();
    return *half;
}

// Holds both halves at once, so a layer served this way counts as co-resident. Callers who want
// the smaller footprint take the halves separately and call releaseAttention between them.
TinyK3LayerWeights ArtifactWeightSource::layerWeights(std::int64_t layer) {
    TinyK3AttentionWeights attention = attentionWeights(layer);
    TinyK3FeedForwardWeights feedForward = feedForwardWeights(layer);
    return TinyK3LayerWeights{std::move(attention), std::move(feedForward)};
}

// Does nothing for another layer or for a half already gone, so a repeated call cannot subtract
// the bytes twice. resident_ is kept, which is how a later request for this half is recognised and
// refused.
void ArtifactWeightSource::releaseAttention(std::int64_t layer) {
    if (!resident_ || resident_->index != layer || !resident_->attention) return;
    resident_->attention.reset();
    subtractLive(resident_->attentionWidenedBytes);
}

// A late release naming an earlier layer is ignored and cannot drop the one now resident.
void ArtifactWeightSource::releaseLayer(std::int64_t layer) {
    if (!resident_ || resident_->index != layer) return;
    releaseResident();
}

// Fetches each tensor by its full name and fills exactly one of kda and mla, as the config says
// for this layer. One-dimensional weights are flattened, so that any unit axes they were stored
// with do not reach the operators.
TinyK3AttentionWeights ArtifactWeightSource::bindAttention(std::int64_t layer) {
    const std::string p = "language_model.model.layers." + std::to_string(layer);
    const std::string a = p + ".self_attn";
    // The two scalars are placeholders, needed because the arrays must be given a value at
    // construction; both are replaced before the half is returned.
    TinyK3AttentionWeights half{tensor::array(0.0f), tensor::array(0.0f), std::nullopt, std::nullopt};
    if (config_.isKDALayer(layer)) {
        const std::int64_t kernel = config_.kdaShortConvKernelSize;
        auto q = fetchTensor(a + ".q_proj.weight");
        auto k = fetchTensor(a + ".k_proj.weight");
        auto v = fetchTensor(a + ".v_proj.weight");
        auto qc = convolutionTaps(fetchTensor(a + ".q_conv1d.weight"), kernel, a + ".q_conv1d.weight");
        auto kc = convolutionTaps(fetchTensor(a + ".k_conv1d.weight"), kernel, a + ".k_conv1d.weight");
        auto vc = convolutionTaps(fetchTensor(a + ".v_conv1d.weight"), kernel, a + ".v_conv1d.weight");
        auto fa = fetchTensor(a + ".f_a_proj.weight");
        auto fb = fetchTensor(a + ".f_b_proj.weight");
        auto b = fetchTensor(a + ".b_proj.weight");
        auto g = fetchTensor(a + ".g_proj.weight");
        auto aLog =
            K3KDA::resolveALog(oneDimensional(fetchTensor(a + ".A_log")), config_.kdaNumHeads, config_.kdaHeadDim);
        auto dt = oneDimensional(fetchTensor(a + ".dt_bias"));
        auto norm = oneDimensional(fetchTensor(a + ".o_norm.weight"));
        auto o = fetchTensor(a + ".o_proj.weight");
        half.kda = K3KDA::Weights{q, k, v, qc, kc, vc, fa, fb, b, g, aLog, dt, norm, o, {}};
    } else {
        auto qa = fetchTensor(a + ".q_a_proj.weight");
        auto qaNorm = oneDimensional(fetchTensor(a + ".q_a_layernorm.weight"));
        auto qb = fetchTensor(a + ".q_b_proj.weight");
        auto kva = fetchTensor(a + ".kv_a_proj_with_mqa.weight");
        auto kvaNorm = oneDimensional(fetchTensor(a + ".kv_a_layernorm.weight"));
        auto kvb = fetchTensor(a + ".kv_b_proj.weight");
        auto g = fetchTensor(a + ".g_proj.weight");
        auto o = fetchTensor(a + ".o_proj.weight");
        half.mla = K3MLA::Weights{qa, qaNorm, qb, kva, kvaNorm, kvb, g, o};
    }
    const std::string normName = p + ".self_attention_res_norm.weight";
    const tensor::array norm = fetchTensor(normName);
    const tensor::array projection = fetchTensor(p + ".self_attention_res_proj.weight");
    half.selfAttentionResScore = residualScore(norm, projection, normName);
    half.inputLayerNorm = oneDimensional(fetchTensor(p + ".input_layernorm.weight"));
    // Shapes are checked once every tensor is in place and before the convolution rows are derived
    // from them.
    checkLayerShapes(half, config_, layer);
    if (half.kda) {
        // The record was built with this field empty because the rows are computed from the
        // finished record. They stay with the half, so they are derived once for each time it is
        // bound.
        half.kda->convolutionRows = K3KDA::convolutionRowsOf(*half.kda);
    }
    return half;
}

// The config and the artifact must agree on the kind of layer before a tensor is fetched. With
// firstKDenseReplace at 1, layer 0 must ship no expert containers and every layer from 1 on must
// ship some.
TinyK3FeedForwardWeights ArtifactWeightSource::bindFeedForward(std::int64_t layer) {
    const bool routed = !streams_[static_cast<std::size_t>(layer)].containers.empty();
    const bool denseByConfig = layer < config_.firstKDenseReplace;
    if (denseByConfig && routed) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) +
                                         " is dense by config but ships expert containers");
    }
    if (!denseByConfig && !routed) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) +
                                         " routes by config but ships no expert containers");
    }
    const std::string p = "language_model.model.layers." + std::to_string(layer);
    TinyK3FeedForwardWeights half{tensor::array(0.0f), tensor::array(0.0f), std::nullopt, std::nullopt};
    if (denseByConfig) {
        auto gate = fetchTensor(p + ".mlp.gate_proj.weight");
        auto up = fetchTensor(p + ".mlp.up_proj.weight");
        auto down = fetchTensor(p + ".mlp.down_proj.weight");
        half.dense = K3MLP::DenseWeights{gate, up, down};
    } else {
        const std::string m = p + ".block_sparse_moe";
        auto gate = fetchTensor(m + ".gate.weight");
        auto bias = oneDimensional(fetchTensor(m + ".gate.e_score_correction_bias"));
        auto routedDown = K3Projection::dense(fetchTensor(m + ".routed_expert_down_proj.weight"));
        auto routedUp = K3Projection::dense(fetchTensor(m + ".routed_expert_up_proj.weight"));
        auto routedNorm = oneDimensional(fetchTensor(m + ".routed_expert_norm.weight"));
        auto sharedGate = fetchTensor(m + ".shared_experts.gate_proj.weight");
        auto sharedUp = fetchTensor(m + ".shared_experts.up_proj.weight");
        auto sharedDown = fetchTensor(m + ".shared_experts.down_proj.weight");
        // Holds the gate, the projections around the routed experts and the shared experts. The
        // routed experts' own weights live in the containers and are not fetched here.
        half.moe =
            K3MoE::Weights{gate,     bias,       routedDown,
                           routedUp, routedNorm, K3MLP::QuantizedWeights::fromDense(sharedGate, sharedUp, sharedDown)};
    }
    const std::string normName = p + ".mlp_res_norm.weight";
    const tensor::array norm = fetchTensor(normName);
    const tensor::array projection = fetchTensor(p + ".mlp_res_proj.weight");
    half.mlpResScore = residualScore(norm, projection, normName);
    half.postAttentionLayerNorm = oneDimensional(fetchTensor(p + ".post_attention_layernorm.weight"));
    return half;
}

tensor::array ArtifactWeightSource::embeddingRows(const std::vector<std::int64_t>& ids) {
    const auto n = checkedMultiply(static_cast<std::int64_t>(ids.size()), config_.hiddenSize);
    // The limit is on elements, and each takes two bytes: 2^62 elements would be 2^63 bytes, one
    // more than a signed 64-bit count can hold.
    if (!n || *n >= (std::int64_t{1} << 62)) {
        throw TinyK3Error::configuration("embedding row byte count exceeds Int.max");
    }
    tensor::array rows = embedding_->readRows(ids, order_->priority(0, K3ReadOrder::Stage::embedding));
    // Counts the rows asked for after the read has succeeded, so an id given twice counts twice.
    // Three ids at a hidden size of 8 make 24 elements and add 48 bytes.
    addDeterministicBytes(2 * static_cast<std::uint64_t>(*n), false);
    return rows;
}

tensor::array ArtifactWeightSource::lmHeadRows(std::int64_t first, std::int64_t count) {
    // A negative count is turned into the same refusal as an overflow, before it could be cast to
    // an unsigned byte count.
    const auto n = count < 0 ? std::nullopt : checkedMultiply(count, config_.hiddenSize);
    if (!n || *n >= (std::int64_t{1} << 62)) {
        throw TinyK3Error::configuration("lm-head row byte count exceeds Int.max");
    }
    // As stored: the head's products read its BF16 rows directly.
    tensor::array rows =
        lmHead_->readRowRange(first, count, order_->priority(layerCount(), K3ReadOrder::Stage::head), true);
    addDeterministicBytes(2 * static_cast<std::uint64_t>(*n), false);
    // The head is read whole every pass, window after window: the next window is read ahead, and
    // after the last one the first window of the next pass.
    const std::int64_t next = first + count < config_.vocabSize ? first + count : 0;
    const std::int64_t nextPriority = next == 0 ? order_->nextPassPriority(layerCount(), K3ReadOrder::Stage::head)
                                                : order_->priority(layerCount(), K3ReadOrder::Stage::head);
    lmHead_->readAhead(next, std::min(count, config_.vocabSize - next), nextPriority);
    return rows;
}

DeterministicReadAheadOutcome ArtifactWeightSource::lastLayerOutcome() const {
    return readAhead_ ? readAhead_->lastOutcome() : DeterministicReadAheadOutcome::serial;
}

double ArtifactWeightSource::lastLayerWaitSeconds() const { return readAhead_ ? readAhead_->lastWaitSeconds() : 0; }

DeterministicReadAheadMetrics ArtifactWeightSource::readAheadMetrics() const {
    if (!readAhead_) return DeterministicReadAheadMetrics::empty();
    return readAhead_->metrics();
}

// Computed afresh from the census, the budget and the reserve: it shows what the schedule decides,
// not what has happened in the run. An unset budget counts as 0.
std::vector<DeterministicReadAheadSchedule::Decision> ArtifactWeightSource::readAheadSchedule() const {
    return DeterministicReadAheadSchedule::decisions(layerBytes_, configuration_.budgetBytes.value_or(0),
                                                     configuration_.reserveBytes);
}

// No value means that nothing is pinned, which differs from a pinned tier that has served nothing
// yet; pinnedBytesServed gives 0 for both.
std::optional<PinnedTierMetrics> ArtifactWeightSource::pinnedTierMetrics() const {
    if (!pins_) return std::nullopt;
    return pins_->metrics();
}

std::uint64_t ArtifactWeightSource::pinnedBytesServed() const { return pins_ ? pins_->metrics().bytesServed : 0; }

// When the last field is true, a sum has overflowed or a subtraction did not fit, and the byte
// figures are no longer exact.
SubLayerResidencyMetrics ArtifactWeightSource::subLayerResidency() const {
    return {liveWidenedBytes_,      peakWidenedBytes_,    peakAttentionWidenedBytes_,  peakFeedForwardWidenedBytes_,
            peakLayerWidenedBytes_, coresidentHalfCount_, widenedAccountingOverflowed_};
}

ArtifactWeightSource::UncachedReadMetrics ArtifactWeightSource::uncachedReadMetrics() const {
    UncachedReadMetrics metrics{uncachedReads_, {}};
    if (!pipeline_) return metrics;
    // The pipeline's setting replaces the source's own flag, since a pipeline handed in may have
    // been configured differently. The counts below are the pipeline's totals for dense reads, so
    // on a shared pipeline they are not limited to this source.
    metrics.requested = pipeline_->configuration().noCache;
    const ReadPipelineCounters::Kind dense = pipeline_->counters().kind(ReadKind::dense);
    metrics.routes.directRequests = dense.directReads;
    metrics.routes.directBytes = dense.directBytes;
    metrics.routes.cacheDroppedRequests = dense.cacheDroppedReads;
    metrics.routes.cacheDroppedBytes = dense.cacheDroppedBytes;
    return metrics;
}

}  // namespace corvane
