// The routed-expert backend of a K3 run over published layer streams: the shared pipelined tile
// source over the artifact's tile locator (one read per expert and projection, or per tile), all
// of a layer's routed reads submitted as soon as routing knows them, the tiles handed out in
// groups of landed reads straight over the reads' bytes, and the run's phase account of bytes,
// reads, dispatches and time in total and per layer.
//
// Use from one thread at a time (the run's decode thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "experts/backend/ExpertSelection.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "kimi-k3/experts/backend/FlagshipTileLocator.hpp"
#include "kimi-k3/experts/phase/ExpertPhaseAccount.hpp"
#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "kimi-k3/streams/K3ReadOrder.hpp"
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
    using PhaseTimes = ExpertPhaseAccount::Times;
    PhaseTimes phaseTimes() const noexcept { return account_->times(); }
    // Drops every read prefetched and not gathered (their buffers go back).
    void dropPrefetched() { tiles_.dropAll(); }

    const Configuration& configuration() const noexcept { return configuration_; }
    // The largest single read the backend makes.
    std::int64_t readBytes() const noexcept { return locator_->readBytes(); }
    std::uint64_t expertBytesRequested() const noexcept { return account_->bytesRequested(); }
    // Bytes of the reads that landed and were used.
    std::uint64_t expertBytesRead() const noexcept { return account_->bytesRead(); }
    // The bytes of the distinct experts each gather's selection routes to, summed over gathers:
    // what reading each routed expert once per layer and projection costs. A gather reads each of
    // its experts once, so this is what the gathers requested.
    std::uint64_t distinctExpertBytes() const noexcept { return account_->bytesRequested(); }
    std::int64_t expertReadCount() const noexcept { return account_->readCount(); }
    std::int64_t gatherCount() const noexcept { return account_->gatherCount(); }
    std::int64_t dispatchCount() const noexcept { return account_->dispatchCount(); }
    const std::shared_ptr<ReadPipeline>& pipeline() const noexcept { return tiles_.pipeline(); }

private:
    Configuration configuration_;
    std::shared_ptr<FlagshipTileLocator> locator_;
    std::shared_ptr<ExpertPhaseAccount> account_;
    PipelinedRoutedExpertBackend tiles_;
};

}  // namespace corvane
