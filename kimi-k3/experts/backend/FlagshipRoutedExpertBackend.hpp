// The routed-expert backend of a K3 run over published layer streams: for each projection it reads
// the selected experts' MXFP4 tiles from the layer's expert containers into one bounded pool of
// page-aligned slots (one tile reader per container file, least recently used readers closed
// first), computes the products of each group of landed tiles in one kernel call straight over the
// slot memory, gives every slot back once its group's products ran, and accounts bytes, reads,
// dispatches and time in total and per layer.
//
// Use from one thread at a time (the run's decode thread); the readers fill slots on their own
// threads and call the read observer there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "experts/backend/RoutedExpertBackend.hpp"
#include "experts/readers/BoundedReaderCache.hpp"
#include "experts/step/GroupedExpertProducts.hpp"
#include "kimi-k3/experts/backend/SlotTiles.hpp"
#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"
#include "kimi-k3/experts/readers/ReaderCacheTotals.hpp"
#include "kimi-k3/streams/FetchGranularity.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/reader/TileReader.hpp"

namespace corvane {

class FlagshipRoutedExpertBackend : public RoutedExpertBackend, public RoutedExpertTiles {
public:
    struct Configuration {
        // perExpert: one read per selected expert and projection; perTile: one read per tile.
        FetchGranularity granularity = FetchGranularity::perExpert;
        std::int64_t queueDepth = 1;  // reader threads per open container, 1 ... 8
        std::int64_t readAhead = 1;   // each reader's read-ahead window in slots, at least 1
        // Schedule every read of a gather before its first product.
        bool prefetchExpertReads = true;
        // Experts per model dispatch; sizes the pool. Below 1 counts as 1.
        std::int64_t expertsPerDispatch = 1;
        std::int64_t maxLiveReaders = 6;  // at least 3
        bool noCache = false;             // readers keep the container bytes out of the page cache
        std::optional<double> slotAcquireTimeout;
        // The stated pool size; absent: the least the configuration needs.
        std::optional<std::int64_t> slotCount;

        // The minimum slot count: 2 x expertsPerDispatch + 3 x readAhead (absent on overflow).
        std::optional<std::int64_t> minimumSlotCount() const;

        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    using SuccessfulReadObserver = TileReader::SuccessfulReadObserver;

    // `layers` must be indexed by layer number (layers[i].layer == i). Refusals (TinyK3Error
    // configuration): layers out of order; no layer with expert containers; maxLiveReaders below
    // 3; a stated slot count below the minimum; a pool that cannot serve a dispatch plus the
    // read-ahead; then the readers' own refusals of queueDepth and readAhead (PagerError
    // configuration), and the pool's. A refused creation keeps no pool and opens no reader.
    FlagshipRoutedExpertBackend(std::vector<FlagshipLayerStreams> layers, Configuration configuration,
                                SuccessfulReadObserver successfulReadObserver = {});
    ~FlagshipRoutedExpertBackend() override;
    FlagshipRoutedExpertBackend(const FlagshipRoutedExpertBackend&) = delete;
    FlagshipRoutedExpertBackend& operator=(const FlagshipRoutedExpertBackend&) = delete;

    // [tokens, k, 1, outFeatures] float32: for each token and each of its selected experts, in
    // selection order, the expert's output row. Refuses a layer outside the artifact ("layer <L>
    // is outside this artifact") and a layer without the projection's container, counting nothing;
    // an expert missing from the layer, a failed open or read, a slot time-out and an array error
    // end the call after its time, waits, counts and bytes were accounted; every lease reference
    // it took is given back before the error leaves.
    tensor::array runProjection(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                                const ExpertSelection& selection) override;
    tensor::array gather(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                         const ExpertSelection& selection);
    // Schedules the selection's reads of each listed projection on its container's reader (when
    // prefetchExpertReads is set), so that they run while earlier projections compute; the gathers
    // then claim them. Refuses a layer outside the artifact like a gather.
    void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                  const ExpertSelection& selection) override;

    // The step's view of the same tiles: a projection's format, the reads of a list of experts
    // started early (as prefetch), and the tiles handed out in groups of landed ones, at most
    // expertsPerDispatch reads a group, each group's compute timed as the gather's and counted as
    // one dispatch. Refusals as a gather's.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const std::vector<std::int64_t>& experts) override;
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;

    // The meter every reader opened from now on reports its reads to, and the waits for them.
    void setReadActivityMeter(std::shared_ptr<ReadActivityMeter> meter) { activity_ = std::move(meter); }

    // slotBytes x slotCount.
    std::int64_t poolBytes() const;
    BufferPoolStatistics poolStatistics() const;
    SlotCensus poolCensus() const;
    // Folds every open reader's statistics into the retired totals and closes it; later gathers
    // open readers again.
    void collectReaderStatistics();
    // A snapshot of the phase account; changes nothing.
    ExpertPhaseMetrics phaseMetrics() const;

    const Configuration& configuration() const noexcept { return configuration_; }
    const std::vector<FlagshipLayerStreams>& layers() const noexcept { return layers_; }
    std::int64_t slotBytes() const noexcept { return slotBytes_; }
    std::int64_t slotCount() const noexcept { return slotCount_; }
    std::uint64_t expertBytesRequested() const noexcept { return expertBytesRequested_; }
    // The bytes of the distinct experts each gather's selection routes to, summed over gathers:
    // what reading each routed expert once per layer and projection costs.
    std::uint64_t distinctExpertBytes() const noexcept { return distinctExpertBytes_; }
    bool byteAccountingOverflowed() const noexcept { return byteAccountingOverflowed_; }
    std::int64_t expertReadCount() const noexcept { return expertReadCount_; }
    std::int64_t gatherCount() const noexcept { return gatherCount_; }
    std::int64_t dispatchCount() const noexcept { return dispatchCount_; }
    const BoundedReaderCache& readers() const noexcept { return *readers_; }

    // The distinct experts of a selection in first-use order, each with the tokens that chose it
    // and their flat places (token x k + choice); rowOfPlace maps a place to its row when the
    // experts' rows are stacked in that order. Refuses tokens with differing choice counts.
    struct ExpertUses {
        struct Expert {
            std::int64_t expert = 0;
            std::vector<std::int32_t> tokens;
            std::vector<std::int32_t> places;
        };
        std::vector<Expert> experts;
        std::vector<std::int32_t> rowOfPlace;
        int perToken = 0;
        bool inSelectionOrder = true;  // rowOfPlace is the identity
    };
    static ExpertUses expertUses(const ExpertSelection& selection);

private:
    // Counter values at the start of a gather, for its layer split.
    struct GatherStart {
        std::uint64_t startNanoseconds = 0;
        std::uint64_t ioWaitNanoseconds = 0;
        std::uint64_t gatherComputeNanoseconds = 0;
        std::int64_t dispatchCount = 0;
        std::int64_t expertReadCount = 0;
        std::uint64_t expertBytesRequested = 0;
        bool byteAccountingOverflowed = false;
    };

    std::shared_ptr<TileReader> readerFor(const FlagshipLayerStreams::ExpertContainer& container);
    // Every read of the selection in the container, in selection order.
    std::vector<RegionDescriptor> regionsFor(const FlagshipLayerStreams& streams,
                                             const FlagshipLayerStreams::ExpertContainer& container,
                                             const ExpertSelection& selection) const;
    const FlagshipLayerStreams& layerStreams(std::int64_t layer) const;
    // Counts a gather and adds what `body` spent to the layer's split, also when it throws.
    void accountedGather(std::int64_t layer, const std::function<void()>& body);
    // Hands out the experts' tiles in groups of landed reads (forEachLandedGroup without the count).
    void landInGroups(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                      const std::function<void(std::span<const LandedTile>)>& compute);
    // What a read and its products charge to this backend's counters.
    SlotTileAccount account(TileReader& reader);
    std::shared_ptr<SlotLease> acquire(TileReader& reader, const RegionDescriptor& region);
    void requestBytes(std::uint64_t bytes);
    void addTime(std::uint64_t& sum, std::uint64_t nanoseconds);
    // Adds the call's elapsed time to the phase total and the growth of every counter to the layer's split.
    void accountSplit(std::int64_t layer, const GatherStart& start);

    Configuration configuration_;
    std::vector<FlagshipLayerStreams> layers_;
    std::unique_ptr<BoundedReaderCache> readers_;
    std::shared_ptr<BufferPool> pool_;
    std::int64_t slotBytes_ = 0;
    std::int64_t slotCount_ = 0;
    SuccessfulReadObserver successfulReadObserver_;
    std::shared_ptr<ReadActivityMeter> activity_;

    std::uint64_t expertBytesRequested_ = 0;
    std::uint64_t distinctExpertBytes_ = 0;
    bool byteAccountingOverflowed_ = false;
    std::int64_t expertReadCount_ = 0;
    std::int64_t gatherCount_ = 0;
    std::uint64_t phaseNanoseconds_ = 0;
    std::uint64_t ioWaitNanoseconds_ = 0;
    std::uint64_t gatherComputeNanoseconds_ = 0;
    bool timingAccountingOverflowed_ = false;
    std::int64_t dispatchCount_ = 0;
    std::map<std::int64_t, ExpertPhaseMetrics::LayerSplit> layerSplits_;
    std::vector<std::int64_t> layerOrder_;
    UncachedRouteLedger uncachedRoutes_;
    GroupedExpertProducts products_;
};

}  // namespace corvane
