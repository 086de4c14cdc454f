// Opening a translated artifact: the census, the configuration's checks against the artifact, the
// global files, and shutdown.
#include <algorithm>
#include <limits>

#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/K3ReadArenaPlan.hpp"
#include "kimi-k3/source/RowAddressedBlob.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/memory/ArtifactCensus.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {

namespace {

// Layer numbers are used directly as vector indices throughout the source, so each manifest's
// position must equal the number it declares. Manifests declaring 0, 2, 1 fail at position 1,
// which declares itself layer 2.
void checkLayerIndices(const std::vector<FlagshipLayerStreams>& streams, const TinyK3Config& config) {
    if (static_cast<std::int64_t>(streams.size()) != config.numHiddenLayers) {
        throw TinyK3Error::configuration("the translated artifact has " + std::to_string(streams.size()) +
                                         " layers, the config declares " + std::to_string(config.numHiddenLayers));
    }
    for (std::size_t position = 0; position < streams.size(); ++position) {
        if (streams[position].layer != static_cast<std::int64_t>(position)) {
            throw TinyK3Error::configuration("layer " + std::to_string(position) +
                                             " of the translated artifact declares itself layer " +
                                             std::to_string(streams[position].layer));
        }
    }
}

// Lists a layer's tensors, attention half first. Whether the feed-forward names are the routed or
// the dense ones follows from the containers the artifact ships, not from the config;
// bindFeedForward later refuses a layer where the two disagree. The census, the staged reads and
// the serial reads all work from this one list, so a tensor that is bound but not named here would
// not be read.
std::vector<std::string> namePlan(const TinyK3Config& config, const FlagshipLayerStreams& streams) {
    std::vector<std::string> plan = ArtifactWeightSource::attentionTensorNames(config, streams.layer);
    const std::vector<std::string> feedForward =
        ArtifactWeightSource::feedForwardTensorNames(config, streams.layer, !streams.containers.empty());
    plan.insert(plan.end(), feedForward.begin(), feedForward.end());
    return plan;
}

// The plan becomes a set, so a name listed twice is measured once.
ArtifactWeightSource::LayerBytes census(const FlagshipLayerStreams& streams, const std::vector<std::string>& plan) {
    return ArtifactWeightSource::measureLayerBytes(streams.deterministic,
                                                   std::set<std::string>(plan.begin(), plan.end()));
}

}  // namespace

// Measures an artifact from its layer manifests alone: no weight source is built and no global
// file is opened. Digests are verified on every load here, whereas openFiles follows the policy
// the caller passes in its opening.
ArtifactWeightSource::MetadataCensus ArtifactWeightSource::validateTranslatedArtifact(
    const std::string& layersDirectory, const TinyK3Config& config, const std::optional<ModelFileAccess>& fileAccess,
    const CodedDecodeResources* decodeResources) {
    const std::vector<FlagshipLayerStreams> streams = PublishedArtifactLayout::loadLayerManifests(
        layersDirectory, fileAccess, decodeResources, TileDigestPolicy::verifyEveryLoad());
    checkLayerIndices(streams, config);
    MetadataCensus result;
    for (const FlagshipLayerStreams& layer : streams) {
        const LayerBytes bytes = census(layer, namePlan(config, layer));
        result.layerStoredBytes.push_back(bytes.storedBytes);
        result.layerResidentBytes.push_back(bytes.residentBytes);
    }
    // Sets collapse equal values, so more than one entry in either means that two routed layers
    // differ. Layers without containers are skipped and cannot cause a mismatch.
    std::set<std::uint64_t> strides;
    std::set<std::int64_t> expertCounts;
    for (const FlagshipLayerStreams& layer : streams) {
        if (layer.containers.empty()) continue;
        // One expert's bytes across all its projections. Three projections with a tile stride of
        // 4096 and 2 tiles per expert give 3 × 8192 = 24576.
        std::uint64_t stride = 0;
        for (const auto& [projection, container] : layer.containers) {
            const auto product = checkedMultiply<std::int64_t>(container.layout.tileStride, container.tilesPerExpert);
            // Zero and negative products are refused along with overflow, so the cast to unsigned
            // below keeps the value.
            if (!product || *product < 1) {
                throw TinyK3Error::configuration("layer " + std::to_string(layer.layer) +
                                                 " has an unrepresentable expert stride");
            }
            const auto sum = checkedAdd(stride, static_cast<std::uint64_t>(*product));
            if (!sum) {
                throw TinyK3Error::configuration("layer " + std::to_string(layer.layer) +
                                                 " expert bytes exceed UInt64.max");
            }
            stride = *sum;
        }
        strides.insert(stride);
        expertCounts.insert(layer.experts);
        ++result.moeLayerCount;
    }
    if (strides.size() > 1 || expertCounts.size() > 1) {
        throw TinyK3Error::configuration("the routed layers do not share one expert geometry");
    }
    // An artifact without routed layers is accepted and reports a stride and an expert count of 0.
    result.expertStrideBytes = strides.empty() ? 0 : *strides.begin();
    result.expertsPerLayer = expertCounts.empty() ? 0 : *expertCounts.begin();
    result.routedExpertsPerToken = config.numExpertsPerToken;
    return result;
}

// Construction and opening are separate steps so that the unique_ptr already owns the source when
// openFiles throws; the destructor then runs on a source whose later members are still null.
std::unique_ptr<ArtifactWeightSource> ArtifactWeightSource::open(Opening opening) {
    // A failure anywhere below releases the half-built source, which closes what it opened.
    std::unique_ptr<ArtifactWeightSource> source(new ArtifactWeightSource(opening));
    source->openFiles(opening);
    return source;
}

// Validation runs in the initializer list, so a refused configuration throws before the object
// exists and before any manifest is read. The pipeline and the order may still be null afterwards;
// openFiles fills them in.
ArtifactWeightSource::ArtifactWeightSource(Opening& opening)
    : config_(opening.config),
      configuration_(opening.configuration.validate()),
      successfulReadObserver_(opening.successfulReadObserver),
      fileAccess_(opening.fileAccess.value_or(ModelFileAccess::defaultAccess())),
      uncachedReads_(opening.uncachedReads),
      pipeline_(opening.pipeline),
      order_(opening.order) {}

// The arena bytes needed to hold the dense reads of the widest layer. The reads are planned with
// denseReadOptions, the same base that layerReads starts from, so both join neighbouring tensors
// by the same rule. With a granule of 4096, reads of 5000 and 4096 bytes take (8192 + 4096) +
// (4096 + 4096) = 20480.
std::uint64_t ArtifactWeightSource::denseArenaTermBytes(const std::vector<FlagshipLayerStreams>& streams,
                                                        std::int64_t granuleBytes) {
    // A granule of 0 or less becomes 1, which keeps the rounding defined.
    const auto granule = static_cast<std::uint64_t>(std::max<std::int64_t>(granuleBytes, 1));
    std::uint64_t widest = 0;
    for (const FlagshipLayerStreams& layer : streams) {
        std::vector<DenseLayerReads::Tensor> tensors;
        const ArtifactDenseLayout::Bands bands = ArtifactDenseLayout::groupBands(layer.deterministic.units);
        std::vector<std::string> names;
        for (const auto& [name, group] : bands) names.push_back(name);
        const DenseLayerReads::Plan plan = DenseLayerReads::plan(
            ArtifactDenseLayout::tensors(bands, names, layer.deterministic.path), denseReadOptions());
        std::optional<std::uint64_t> bytes = 0;
        // A read widened to a direct-I/O alignment of up to a granule takes one granule more.
        for (const auto& read : plan.reads)
            bytes = checkedAdd(bytes, roundUp(read.length, granule).value_or(0) + granule);
        if (!bytes) throw TinyK3Error::configuration("a layer's dense reads take more bytes than can be counted");
        widest = std::max(widest, *bytes);
    }
    return widest;
}

// Sizes the pipeline for a source that was handed none. The expert term is set to zero because the
// reads this source issues are for dense layer tensors and the global files, so arena space for
// experts would be held for nothing.
ReadPipelineConfiguration ArtifactWeightSource::ownPipelineConfiguration(
    const std::vector<FlagshipLayerStreams>& streams, bool uncachedReads) {
    K3ReadArenaPlan plan = K3ReadArenaPlan::of(streams, ExpertFetchGranularity::perExpert, 1);
    plan.expertTermBytes = 0;
    return plan.pipelineConfiguration(4, uncachedReads);
}

// The order of steps matters: the manifests give the layer count and the census, the census is
// needed for the plan and pin checks, the reads must exist before the global files are opened, and
// the pin cache before the read-ahead that is given it. A throw at any step leaves the remaining
// members null, which shutdown allows for.
void ArtifactWeightSource::openFiles(Opening& opening) {
    streams_ = PublishedArtifactLayout::loadLayerManifests(opening.layersDirectory, opening.fileAccess,
                                                           opening.decodeResources, opening.digestPolicy);
    checkLayerIndices(streams_, config_);
    // These vectors run parallel to streams_ and are indexed by layer number, so each layer must
    // add exactly one entry to each.
    for (const FlagshipLayerStreams& layer : streams_) {
        plans_.push_back(namePlan(config_, layer));
        layerBytes_.push_back(census(layer, plans_.back()));
        bands_.push_back(std::make_shared<const ArtifactDenseLayout::Bands>(
            ArtifactDenseLayout::groupBands(layer.deterministic.units)));
    }
    // A pipeline handed in wins over the factory, and the factory may still return null, in which
    // case the source makes its own. The factory is called only now because it needs the loaded
    // manifests.
    if (!pipeline_ && opening.makePipeline) pipeline_ = opening.makePipeline(streams_);
    if (pipeline_) {
        reads_ = std::make_shared<ModelWeightReads>(pipeline_, fileAccess_);
    } else {
        // A pipeline of the source's own stops with it; the run's stops with the run.
        reads_ = std::make_shared<ModelWeightReads>(ownPipelineConfiguration(streams_, uncachedReads_), fileAccess_,
                                                    "the weight source shut down");
        pipeline_ = reads_->pipeline();
    }
    if (!order_) order_ = std::make_shared<K3ReadOrder>(layerCount());
    // The digest covers the stored and resident bytes of every layer, pinned or not, so a plan
    // measured on a different artifact is refused even when its pinned layers happen to match. A
    // plan without a digest skips this check.
    if (configuration_.expectedPlan && configuration_.expectedPlan->layerTableSHA256) {
        std::vector<std::uint64_t> stored, resident;
        for (const LayerBytes& bytes : layerBytes_) {
            stored.push_back(bytes.storedBytes);
            resident.push_back(bytes.residentBytes);
        }
        const std::string digest = MemoryDialPlanner::layerCensusDigest(stored, resident);
        const std::string& planned = *configuration_.expectedPlan->layerTableSHA256;
        if (digest != planned) {
            throw TinyK3Error::configuration("the memory plan's layer census " + planned +
                                             " does not match the opened " + "artifact's layer census " + digest +
                                             "; the plan's census does not " + "describe this artifact");
        }
    }
    if (!configuration_.pinnedLayers.empty()) {
        std::uint64_t total = 0;
        for (const std::int64_t layer : configuration_.pinnedLayers) {
            // This check must precede the index into layerBytes_ below; validate has already
            // refused negative layers.
            if (layer >= layerCount()) {
                throw TinyK3Error::configuration("layer " + std::to_string(layer) + " is pinned but the artifact has " +
                                                 std::to_string(layerCount()) + " layers");
            }
            const std::uint64_t stored = layerBytes_[static_cast<std::size_t>(layer)].storedBytes;
            if (configuration_.expectedPinnedLayerBytes) {
                const auto entry = configuration_.expectedPinnedLayerBytes->find(layer);
                if (entry != configuration_.expectedPinnedLayerBytes->end() && entry->second != stored) {
                    throw TinyK3Error::configuration(
                        "the memory plan says layer " + std::to_string(layer) + " occupies " +
                        std::to_string(entry->second) + " B, but this " + "artifact contains " +
                        std::to_string(stored) +
                        " B for that layer. Refused: " + "the plan's census does not describe this artifact.");
                }
            }
            const auto sum = checkedAdd(total, stored);
            if (!sum) throw TinyK3Error::configuration("the pinned layers' stored byte total exceeds UInt64.max");
            total = *sum;
        }
        const std::uint64_t declared = configuration_.pinnedBudgetBytes;
        // A plan's pin budget must match the stored total exactly, while a budget declared without
        // a plan only has to cover it. Pins of 700 B against a declared 800 B pass without a plan
        // and are refused with one.
        if (configuration_.expectedPlan && total != declared) {
            throw TinyK3Error::configuration(
                "the memory plan claims " + std::to_string(declared) + " B of pinned layers, " +
                "but this artifact's exact pinned set occupies " + std::to_string(total) + " B");
        }
        if (declared < total) {
            throw TinyK3Error::configuration(
                "the " + std::to_string(configuration_.pinnedLayers.size()) + " pinned layers of this artifact are " +
                std::to_string(total) + " B stored, against a declared pin budget of " + std::to_string(declared) +
                " B — short by " + std::to_string(total - declared) + " B. Refused rather than " +
                "clamped: the set is the memory dial's decision and this is the check " +
                "that the dial's census describes this artifact.");
        }
        // pins_ stays null when nothing is pinned, and the serving code tests for that rather than
        // for an empty cache.
        pins_ = std::make_unique<PinnedLayerCache>(configuration_.pinnedLayers, declared);
    }

    // The first layer decides for the whole artifact whether the global files are opened as coded.
    // With no layers the answer is false and front() is not touched.
    const bool coded = !streams_.empty() && streams_.front().deterministic.isCoded();
    // Explicitly given global files replace the standard ones, and globalsDirectory is then not
    // consulted.
    const GlobalFiles files = opening.globalFiles.value_or(GlobalFiles::standard(opening.globalsDirectory, coded));
    auto embeddingReader =
        openGlobalCodedReader(files.embedTokens, coded, opening.decodeResources, fileAccess_, opening.digestPolicy);
    embedding_ = std::make_unique<RowAddressedBlob>(reads_, files.embedTokens, config_.vocabSize, config_.hiddenSize,
                                                    tensor::bfloat16, successfulReadObserver_,
                                                    std::move(embeddingReader), globalPieceBytes);
    auto headReader =
        openGlobalCodedReader(files.lmHead, coded, opening.decodeResources, fileAccess_, opening.digestPolicy);
    lmHead_ = std::make_unique<RowAddressedBlob>(reads_, files.lmHead, config_.vocabSize, config_.hiddenSize,
                                                 tensor::bfloat16, successfulReadObserver_, std::move(headReader),
                                                 globalPieceBytes);
    auto finalReader =
        openGlobalCodedReader(files.final, coded, opening.decodeResources, fileAccess_, opening.digestPolicy);
    std::array<tensor::array, 3> vectors =
        readFinalVectors(*reads_, files.final, config_.hiddenSize, successfulReadObserver_, finalReader);
    // Taken after the global files are opened and before any layer file is, so that
    // openLayerFileCount can subtract it. A layer file opened earlier would be counted as global.
    globalFileCount_ = reads_->fileCount();

    // Testing coded first keeps front() and the coded reader from being used on an empty or
    // uncoded artifact.
    readStoredExtents_ =
        coded && streams_.front().deterministic.codedReader->digestPolicy() == CodedDigestPolicy::verifyGroupDigests;
    // The read-ahead is given this source to read through and the pin cache as a plain pointer,
    // null when nothing is pinned. It comes after every check that can refuse the artifact.
    readAhead_ = std::make_unique<DeterministicReadAheadBookkeeping>(
        DeterministicReadAheadConfiguration{configuration_.deterministicReadAhead, configuration_.budgetBytes,
                                            configuration_.reserveBytes},
        static_cast<DeterministicLayerSource&>(*this), pins_.get());

    // Three final vectors of hiddenSize elements at two bytes each: a hidden size of 8 gives 48
    // bytes. This sets the counter's starting value, so it must run before any layer is read.
    deterministicBytesRead_ = 6 * static_cast<std::uint64_t>(config_.hiddenSize);
    finalNormWeight_ = vectors[0];
    // The product of the two vectors is the same for every token, so it is formed once. Evaluating
    // here does the work during opening instead of leaving it pending until the first pass.
    outputAttnResScore_ = tensor::multiply(vectors[1], vectors[2]);
    finalNormWeight_.eval();
    outputAttnResScore_.eval();
}

ArtifactWeightSource::~ArtifactWeightSource() { shutdown(); }

// Can be called explicitly and again by the destructor; the flag makes the second call do nothing.
// The resident layer goes first because releasing it uses the read-ahead, and staging stops before
// the pins and reads are dropped. The null checks matter for a source whose opening failed
// halfway. readAhead_ and pipeline_ are kept, so their metrics can still be asked for afterwards.
void ArtifactWeightSource::shutdown() {
    if (isShutDown_) return;
    isShutDown_ = true;
    releaseResident();
    if (readAhead_) readAhead_->stopStaging();
    if (pins_) pins_->releaseAll();
    serialReads_.reset();
    lmHead_.reset();
    embedding_.reset();
    // The last holder of the reads: a pipeline of their own shuts down with them.
    reads_.reset();
}

}  // namespace corvane
