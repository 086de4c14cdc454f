// The routed-expert backend of a K3 run over published layer streams: for each projection it has
// the selected experts' MXFP4 tiles read by the run's read pipeline (one read per expert and
// projection, or per tile), all of a layer's routed reads submitted as soon as routing knows
// them, hands the tiles out in groups of landed reads (first landed, first computed) straight over
// the reads' bytes, lets each read's buffer go once its group's products ran, and accounts bytes,
// reads, dispatches and time in total and per layer.
//
// Use from one thread at a time (the run's decode thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "experts/backend/ExpertSelection.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "kimi-k3/streams/K3ReadOrder.hpp"
#include "model-weights/reads/PipelineFiles.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class FlagshipRoutedExpertBackend : public RoutedExpertTiles {
public:
    struct Configuration {
        // perExpert: one read per selected expert and projection; perTile: one read per tile.
        ExpertFetchGranularity granularity = ExpertFetchGranularity::perExpert;
        // Submit every read of a layer's projections before the first product (from prefetch).
        bool prefetchExpertReads = true;
        // The pipeline decides how many reads are at the device.
        std::int64_t readAhead = 1;
        std::int64_t expertsPerDispatch = 1;

        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    using SuccessfulReadObserver = std::function<void(std::uint64_t byteCount)>;

    // `layers` must be indexed by layer number (layers[i].layer == i). Refusals (TinyK3Error
    // configuration): layers out of order; no layer with expert containers; no pipeline. `order`
    // gives each read its priority (a pass-less order of its own when absent). The observer is told
    // the bytes of each read the backend uses, on the decode thread.
    FlagshipRoutedExpertBackend(std::vector<FlagshipLayerStreams> layers, Configuration configuration,
                                std::shared_ptr<ReadPipeline> pipeline, std::shared_ptr<K3ReadOrder> order = nullptr,
                                SuccessfulReadObserver successfulReadObserver = {});
    ~FlagshipRoutedExpertBackend() override;
    FlagshipRoutedExpertBackend(const FlagshipRoutedExpertBackend&) = delete;
    FlagshipRoutedExpertBackend& operator=(const FlagshipRoutedExpertBackend&) = delete;

    // Submits the reads of the selection's distinct experts for each listed projection to the
    // pipeline (when prefetchExpertReads is set), so that they land while earlier projections
    // compute; the next lending of the same experts takes them. Refuses a layer outside the
    // artifact ("layer <L> is outside this artifact"), counting nothing.
    void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                  const ExpertSelection& selection);

    // RoutedExpertTiles: the tiles of a layer's projections as the step's grouped products take
    // them. forEachLandedGroup is one gather of the account: it refuses a layer outside the
    // artifact and a layer without the projection's container, counting nothing; an expert
    // missing from the layer, a failed open or read and an error of `compute` end the call after
    // its time, waits, counts and bytes were accounted, with none of its reads left in flight.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const std::vector<std::int64_t>& experts) override;
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;

    // A snapshot of the phase account; changes nothing.
    ExpertPhaseMetrics phaseMetrics() const;
    // The phase account's times as phaseMetrics gives them, without reading the pipeline's counters.
    struct PhaseTimes {
        double phaseSeconds = 0;
        double ioWaitSeconds = 0;
        double gatherComputeSeconds = 0;
        bool overflowed = false;
    };
    PhaseTimes phaseTimes() const noexcept;
    // Drops every read prefetched and not gathered (their buffers go back).
    void dropPrefetched();

    const Configuration& configuration() const noexcept { return configuration_; }
    const std::vector<FlagshipLayerStreams>& layers() const noexcept { return layers_; }
    // The largest single read the backend makes.
    std::int64_t readBytes() const noexcept { return readBytes_; }
    std::uint64_t expertBytesRequested() const noexcept { return expertBytesRequested_; }
    // Bytes of the reads that landed and were used.
    std::uint64_t expertBytesRead() const noexcept { return expertBytesRead_; }
    // The bytes of the distinct experts each gather's selection routes to, summed over gathers:
    // what reading each routed expert once per layer and projection costs.
    std::uint64_t distinctExpertBytes() const noexcept { return distinctExpertBytes_; }
    bool byteAccountingOverflowed() const noexcept { return byteAccountingOverflowed_; }
    std::int64_t expertReadCount() const noexcept { return expertReadCount_; }
    std::int64_t gatherCount() const noexcept { return gatherCount_; }
    std::int64_t dispatchCount() const noexcept { return dispatchCount_; }
    const std::shared_ptr<ReadPipeline>& pipeline() const noexcept { return pipeline_; }

    // The distinct experts of a selection in first-use order. Refuses tokens with differing choice
    // counts.
    static std::vector<std::int64_t> distinctExperts(const ExpertSelection& selection);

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
    // The reads of one gather: per read, the expert (index into the uses) and its first band.
    struct GatherReads {
        std::vector<std::int64_t> experts;  // the distinct experts, in first-use order
        std::vector<ReadTicket> tickets;
        std::vector<std::pair<std::size_t, std::int64_t>> places;  // read -> (use, first band)
    };

    const FlagshipLayerStreams& layerStreams(std::int64_t layer) const;
    ReadFileId fileFor(const FlagshipLayerStreams::ExpertContainer& container);
    GatherReads submitReads(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts);
    // Counts a gather and its layer split around `body`, also when it fails.
    void accountedGather(std::int64_t layer, const std::function<void()>& body);
    // The reads of `experts` (prefetched, else submitted now) handed to `compute` in groups of
    // landed ones, their buffers let go after each group; none of them at the device once an
    // error leaves.
    void landInGroups(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                      const std::function<void(std::span<const LandedTile>)>& compute);
    void addTime(std::uint64_t& sum, std::uint64_t nanoseconds);
    // The layer's split, made (and put in the layers' order) on its first use.
    ExpertPhaseMetrics::LayerSplit& layerSplit(std::int64_t layer);
    // Adds the call's elapsed time to the phase total and the growth of every counter to the layer's split.
    void accountSplit(std::int64_t layer, const GatherStart& start);

    Configuration configuration_;
    std::vector<FlagshipLayerStreams> layers_;
    std::shared_ptr<ReadPipeline> pipeline_;
    std::shared_ptr<K3ReadOrder> order_;
    SuccessfulReadObserver successfulReadObserver_;
    std::int64_t readBytes_ = 0;
    PipelineFiles files_;
    std::map<std::pair<std::int64_t, ExpertProjection>, GatherReads> prefetched_;

    std::uint64_t expertBytesRequested_ = 0;
    std::uint64_t expertBytesRead_ = 0;
    std::uint64_t distinctExpertBytes_ = 0;
    bool byteAccountingOverflowed_ = false;
    std::int64_t expertReadCount_ = 0;
    std::int64_t readErrorCount_ = 0;
    std::int64_t gatherCount_ = 0;
    std::uint64_t phaseNanoseconds_ = 0;
    std::uint64_t ioWaitNanoseconds_ = 0;
    std::uint64_t gatherComputeNanoseconds_ = 0;
    std::uint64_t fetchBusyNanoseconds_ = 0;  // the device time of every read used
    bool timingAccountingOverflowed_ = false;
    std::int64_t dispatchCount_ = 0;
    std::map<std::int64_t, ExpertPhaseMetrics::LayerSplit> layerSplits_;
    std::vector<std::int64_t> layerOrder_;
};

}  // namespace corvane
