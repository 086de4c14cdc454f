// The K3 weight source over a translated artifact: per-layer manifests with one dense-tensor file
// per layer, and the globals "embed_tokens.bin", "lm_head.bin" and "final.bin" (plain, or coded
// with ".coded" appended). It serves the K3 model half a layer at a time within the run's declared
// budget: one layer resident, pinned layers kept in host memory for the run, and at depth 1 the
// next layer (after the last one, layer 0 of the next pass) in flight on the run's read pipeline
// as read-ahead when the pair fits the budget. Every byte it reads goes through that pipeline: a
// layer's dense tensors in a few large reads, cut out in place.
//
// Calling order: validateTranslatedArtifact (optional, for the memory dial's census),
// checkMemoryPlan or a hand-built Configuration, open, validateMemoryPlan (with a plan), passes of
// the model, the metrics, shutdown. Used from one thread at a time (the run's decode thread).
//
// Layering: this folder sits above the layer streams, the published-artifact loader and the
// routed-expert read-ahead and pinning; the K3 model (kimi-k3/forward) takes it as a K3WeightSource
// and is not needed here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "experts/pinned/PinnedLayerCache.hpp"
#include "experts/readahead/DeterministicLayerSource.hpp"
#include "experts/readahead/DeterministicReadAheadBookkeeping.hpp"
#include "experts/readahead/DeterministicReadAheadMetrics.hpp"
#include "experts/readahead/DeterministicReadAheadOutcome.hpp"
#include "kimi-k3/model/K3WeightSource.hpp"
#include "kimi-k3/source/ArtifactDenseLayout.hpp"
#include "kimi-k3/source/ArtifactWeightSourceConfiguration.hpp"
#include "kimi-k3/source/RowAddressedBlob.hpp"
#include "kimi-k3/source/SubLayerResidencyMetrics.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "kimi-k3/streams/K3ReadOrder.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/reads/DenseLayerReads.hpp"
#include "model-weights/reads/ModelWeightReads.hpp"
#include "platform/files/UncachedFile.hpp"
#include "runs/memory/ReadAheadPairSchedule.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {

// The source is also the read-ahead bookkeeping's view of its layers (DeterministicLayerSource).
class ArtifactWeightSource final : public K3WeightSource, private DeterministicLayerSource {
public:
    using Configuration = ArtifactWeightSourceConfiguration;
    using LayerBytes = DeterministicReadAheadSchedule::LayerBytes;

    // Bytes of one final.bin unit, and of the whole file.
    static constexpr std::uint64_t finalUnitBytes = 16384;
    static constexpr std::uint64_t finalFileBytes = 3 * finalUnitBytes;

    // What validateTranslatedArtifact reports to the memory dial.
    struct MetadataCensus {
        std::vector<std::uint64_t> layerStoredBytes;
        std::vector<std::uint64_t> layerResidentBytes;
        std::uint64_t expertStrideBytes = 0;  // one expert across a routed layer's projections
        std::int64_t expertsPerLayer = 0;
        std::int64_t routedExpertsPerToken = 0;
        std::int64_t moeLayerCount = 0;
        bool operator==(const MetadataCensus&) const = default;
    };

    struct GlobalFiles {
        std::string embedTokens;
        std::string lmHead;
        std::string final;
        // The folder joined with "embed_tokens.bin", "lm_head.bin", "final.bin" (".coded" appended
        // to each when coded).
        static GlobalFiles standard(const std::string& globalsDirectory, bool coded);
        bool operator==(const GlobalFiles&) const = default;
    };

    // Everything open takes. `pipeline`: the run's read pipeline, whose cache mode the reads take
    // (coded files are always read through their decoder); absent: `makePipeline` makes it, else
    // the source makes one of its own (`uncachedReads` says its cache mode), large enough for two
    // of the artifact's layers.
    // `order`: the run's read order (one of the source's own when absent).
    struct Opening {
        std::string layersDirectory;
        std::string globalsDirectory;
        TinyK3Config config;
        std::optional<GlobalFiles> globalFiles;
        std::optional<ModelFileAccess> fileAccess;
        Configuration configuration;
        SuccessfulReadObserver successfulReadObserver;
        const CodedDecodeResources* decodeResources = nullptr;
        TileDigestPolicy digestPolicy = TileDigestPolicy::verifyEveryLoad();
        bool uncachedReads = false;
        std::shared_ptr<ReadPipeline> pipeline;
        // Without a pipeline: makes the run's pipeline from the layer streams once they are loaded.
        std::function<std::shared_ptr<ReadPipeline>(const std::vector<FlagshipLayerStreams>&)> makePipeline;
        std::shared_ptr<K3ReadOrder> order;
    };

    // Page-cache routes of the uncached mode, summed over every file read so far: requests and
    // bytes served with O_DIRECT, and those read normally and then dropped from the cache.
    struct UncachedReadMetrics {
        bool requested = false;
        UncachedRouteCounts routes;
        bool operator==(const UncachedReadMetrics&) const = default;
    };

    // Loads the manifests (digests verified at every load) and measures every layer without
    // reading a tensor. Throws TinyK3Error (configuration) or the loader's errors.
    static MetadataCensus validateTranslatedArtifact(const std::string& layersDirectory, const TinyK3Config& config,
                                                     const std::optional<ModelFileAccess>& fileAccess = std::nullopt,
                                                     const CodedDecodeResources* decodeResources = nullptr);
    // The configuration a memory plan stands for at the requested depth (not yet validated).
    static Configuration checkMemoryPlan(const PinPlan& plan, std::int64_t requestedReadAheadDepth);

    // The read pipeline a source makes when it is given none: an arena of the two widest layers'
    // dense reads and a head piece (the second layer as read-ahead), four reads at the device.
    static ReadPipelineConfiguration ownPipelineConfiguration(const std::vector<FlagshipLayerStreams>& streams,
                                                              bool uncachedReads);
    // The arena bytes the dense reads of the widest layer take, whole granules: the dense term of
    // a run's plan (held while the layer is bound), and its read-ahead term (the next layer).
    static std::uint64_t denseArenaTermBytes(const std::vector<FlagshipLayerStreams>& streams,
                                             std::int64_t granuleBytes);
    // How a layer's dense reads are grouped: bands joined only where they touch, so that a read
    // lands no byte between two tensors that the pass does not use (what the pipeline counts is
    // what the layer's tensors hold).
    static DenseLayerReads::Options denseReadOptions();
    // The arena bytes of one head (or embedding) piece, the largest global read: the plan's term.
    static constexpr std::uint64_t globalPieceBytes = std::uint64_t{2} << 20;

    // Opens the artifact; throws the first refusal or failure, leaving nothing open.
    static std::unique_ptr<ArtifactWeightSource> open(Opening opening);

    // Checks the opened artifact against its memory plan (nothing without one): layer count,
    // floor, canonical pinned fill and projected read-ahead. Throws TinyK3Error (configuration).
    void validateMemoryPlan(std::uint64_t routedExpertPoolBytes, std::uint64_t minimumWorkingReserveBytes) const;
    std::optional<std::uint64_t> widestResidentLayerBytes() const;

    ~ArtifactWeightSource() override;
    ArtifactWeightSource(const ArtifactWeightSource&) = delete;
    ArtifactWeightSource& operator=(const ArtifactWeightSource&) = delete;

    // K3WeightSource.
    const TinyK3Config& config() const override { return config_; }
    tensor::array embeddingRows(const std::vector<std::int64_t>& ids) override;
    TinyK3LayerWeights layerWeights(std::int64_t layer) override;
    TinyK3AttentionWeights attentionWeights(std::int64_t layer) override;
    TinyK3FeedForwardWeights feedForwardWeights(std::int64_t layer) override;
    void releaseAttention(std::int64_t layer) override;
    void releaseLayer(std::int64_t layer) override;
    tensor::array outputAttnResScore() override { return outputAttnResScore_; }
    tensor::array finalNormWeight() override { return finalNormWeight_; }
    tensor::array lmHeadRows(std::int64_t first, std::int64_t count) override;

    // Releases everything: the resident layer, the stager (joined), the pinned cache, every file.
    // Later calls do nothing; no serving may follow.
    void shutdown();
    bool isShutDown() const { return isShutDown_; }

    // Metrics.
    DeterministicReadAheadMetrics readAheadMetrics() const;
    std::vector<DeterministicReadAheadSchedule::Decision> readAheadSchedule() const;
    std::optional<PinnedTierMetrics> pinnedTierMetrics() const;
    std::uint64_t pinnedBytesServed() const;
    SubLayerResidencyMetrics subLayerResidency() const;
    UncachedReadMetrics uncachedReadMetrics() const;

    // Read-only state.
    const std::vector<FlagshipLayerStreams>& streams() const { return streams_; }
    const Configuration& configuration() const { return configuration_; }
    const std::vector<LayerBytes>& layerBytes() const { return layerBytes_; }
    DeterministicReadAheadOutcome lastLayerOutcome() const;
    double lastLayerWaitSeconds() const;
    std::uint64_t deterministicBytesRead() const { return deterministicBytesRead_; }
    bool deterministicByteAccountingOverflowed() const { return deterministicByteAccountingOverflowed_; }
    // Layer files opened so far (they stay open until shutdown).
    std::size_t openLayerFileCount() const;
    const std::shared_ptr<ReadPipeline>& pipeline() const { return pipeline_; }
    const std::shared_ptr<K3ReadOrder>& readOrder() const { return order_; }

    // Name plans and census.
    static std::vector<std::string> attentionTensorNames(const TinyK3Config& config, std::int64_t layer);
    static std::vector<std::string> feedForwardTensorNames(const TinyK3Config& config, std::int64_t layer, bool routed);
    static LayerBytes measureLayerBytes(const FlagshipLayerStreams::DeterministicStream& stream,
                                        const std::set<std::string>& names);

    // Global files. The three vectors of "final.bin", opened through `access` (the default access
    // when it has no opener) and read through `pipeline` (a small pipeline of their own when none
    // is given) with the access's recheck.
    static std::array<tensor::array, 3> readFinalVectors(const std::string& path, std::int64_t hiddenSize,
                                                         const ModelFileAccess& access,
                                                         const SuccessfulReadObserver& observer,
                                                         const std::shared_ptr<CodedRangeReader>& codedReader,
                                                         std::shared_ptr<ReadPipeline> pipeline = nullptr);
    // The same through a model's weight reads (their file access and pipeline).
    static std::array<tensor::array, 3> readFinalVectors(ModelWeightReads& reads, const std::string& path,
                                                         std::int64_t hiddenSize,
                                                         const SuccessfulReadObserver& observer,
                                                         const std::shared_ptr<CodedRangeReader>& codedReader);
    static std::shared_ptr<CodedRangeReader> openGlobalCodedReader(const std::string& path, bool coded,
                                                                   const CodedDecodeResources* decodeResources,
                                                                   const ModelFileAccess& access,
                                                                   const TileDigestPolicy& digestPolicy);

private:
    struct ResidentLayer {
        std::int64_t index = 0;
        bool isPinned = false;
        bool filledPinsNow = false;
        std::optional<TinyK3AttentionWeights> attention;
        std::optional<TinyK3FeedForwardWeights> feedForward;
        std::uint64_t attentionWidenedBytes = 0;
        std::uint64_t feedForwardWidenedBytes = 0;
    };

    explicit ArtifactWeightSource(Opening& opening);
    void openFiles(Opening& opening);
    static void checkFinalVectorWidth(std::int64_t hiddenSize);

    // DeterministicLayerSource, on the decode thread. readTensor reads one tensor of the resident
    // layer: the layer's reads are submitted at the first such tensor and kept until the layer is
    // released.
    std::int64_t layerCount() const override { return static_cast<std::int64_t>(streams_.size()); }
    LayerBytes layerBytes(std::int64_t layer) const override;
    std::vector<std::string> tensorNames(std::int64_t layer) const override;
    std::unique_ptr<DenseLayerReads> stageLayer(std::int64_t layer, bool nextPass) override;
    RawTensor readTensor(std::int64_t layer, const std::string& name) override;

    ReadFileId fileForLayer(std::int64_t layer);
    // The layer's dense tensors (`names`, in that order) submitted as reads at `priority`.
    std::unique_ptr<DenseLayerReads> layerReads(std::int64_t layer, const std::vector<std::string>& names,
                                                std::int64_t priority, bool ahead);
    void releaseResident();
    tensor::array fetchTensor(const std::string& name);
    TinyK3AttentionWeights bindAttention(std::int64_t layer);
    TinyK3FeedForwardWeights bindFeedForward(std::int64_t layer);
    void recordWidening();
    void addDeterministicBytes(std::uint64_t bytes, bool overflowed);
    void subtractLive(std::uint64_t bytes);

    TinyK3Config config_;
    Configuration configuration_;
    std::vector<FlagshipLayerStreams> streams_;
    std::vector<std::vector<std::string>> plans_;
    std::vector<LayerBytes> layerBytes_;
    std::vector<std::shared_ptr<const ArtifactDenseLayout::Bands>> bands_;
    SuccessfulReadObserver successfulReadObserver_;
    ModelFileAccess fileAccess_;
    bool uncachedReads_ = false;
    bool readStoredExtents_ = false;
    std::shared_ptr<ReadPipeline> pipeline_;
    // Every file the source reads, registered with pipeline_ (a pipeline of the reads' own when the
    // run gave none, shut down with them); the globals are the first `globalFileCount_`.
    std::shared_ptr<ModelWeightReads> reads_;
    std::int64_t globalFileCount_ = 0;
    std::shared_ptr<K3ReadOrder> order_;

    tensor::array outputAttnResScore_ = tensor::array(0.0f);
    tensor::array finalNormWeight_ = tensor::array(0.0f);
    std::unique_ptr<RowAddressedBlob> embedding_;
    std::unique_ptr<RowAddressedBlob> lmHead_;

    // The resident layer's reads made on the decode thread (a layer not staged), and its layer.
    std::unique_ptr<DenseLayerReads> serialReads_;
    std::int64_t serialLayer_ = -1;
    std::optional<ResidentLayer> resident_;
    std::unique_ptr<PinnedLayerCache> pins_;
    std::unique_ptr<DeterministicReadAheadBookkeeping> readAhead_;

    std::uint64_t liveWidenedBytes_ = 0;
    std::uint64_t peakWidenedBytes_ = 0;
    std::uint64_t peakAttentionWidenedBytes_ = 0;
    std::uint64_t peakFeedForwardWidenedBytes_ = 0;
    std::uint64_t peakLayerWidenedBytes_ = 0;
    std::int64_t coresidentHalfCount_ = 0;
    bool widenedAccountingOverflowed_ = false;

    bool isShutDown_ = false;
    std::uint64_t deterministicBytesRead_ = 0;
    bool deterministicByteAccountingOverflowed_ = false;
};

}  // namespace corvane
