// The routed-expert tiles of a run read through its read pipeline: the reads a family's tile
// locator names for a layer's projection (a tile of several experts, an expert's band, or an
// expert's whole projection), each submitted once, when a layer announces its experts (prefetch)
// or earlier as read-ahead, and lent to the routed step in the order the reads land, each landed
// tile where the pipeline put it (a tile whose scales lie in another read once both landed; the
// tiles the locator keeps in memory first), a read given back once its tiles' products are done. The
// family's account hears the lending's times, reads and bytes. One backend serves every layer its
// locator serves.
//
// Threads: one thread at a time prefetches, reads ahead and lends tiles; cancel and the counters
// may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "experts/backend/ExpertSelection.hpp"
#include "experts/backend/RoutedExpertPhaseObserver.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/pipelined/ContainerTileLocator.hpp"
#include "experts/pipelined/ExpertTileLocator.hpp"
#include "experts/pipelined/PipelinedTileAccount.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class PipelinedRoutedExpertBackend final : public RoutedExpertTiles {
public:
    struct Configuration {
        // Landed reads computed in one kernel dispatch at most (raised to 1).
        std::int64_t tilesPerDispatch = 1;
        // The landed reads every group waits for at least; absent: the shared rule
        // (leastLandedGroup), at most tilesPerDispatch.
        std::optional<std::size_t> leastGroup;
        // When a layer's projection is needed, for the reads' priority (smaller is sooner); absent:
        // layer x 4 + the order of use (w1, w3, w2).
        std::function<std::int64_t(std::int64_t layer, ExpertProjection projection)> priority;
        // Over containers: told the bytes of every dispatch's reads that landed and were used.
        std::function<void(std::uint64_t bytes)> landedTileBytes;
        // Over containers: the pipeline's file for a container (a model registers each file once
        // for all its readers); absent: the container file is registered at its first read.
        ContainerTileLocator::FileOf fileOf;
        // Why the reads a failed gather still holds are cancelled.
        std::string failedGatherReason = "the expert products failed";
    };

    // Over a family's locator, its account told of every lending (none: nothing is told). Throws
    // TinyK3Error (configuration) without a pipeline or a locator.
    PipelinedRoutedExpertBackend(std::shared_ptr<ReadPipeline> pipeline, std::shared_ptr<ExpertTileLocator> locator,
                                 Configuration configuration, std::shared_ptr<PipelinedTileAccount> account);
    // Over routed-expert containers (ContainerTileLocator, with its refusals), the phase observer
    // told of every lending and the configuration's landedTileBytes of every dispatch.
    PipelinedRoutedExpertBackend(std::shared_ptr<ReadPipeline> pipeline,
                                 std::vector<std::shared_ptr<const RoutedExpertContainers>> containers,
                                 Configuration configuration,
                                 std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver = nullptr);
    ~PipelinedRoutedExpertBackend() override;
    PipelinedRoutedExpertBackend(const PipelinedRoutedExpertBackend&) = delete;
    PipelinedRoutedExpertBackend& operator=(const PipelinedRoutedExpertBackend&) = delete;

    // Submits every read of these projections for the selection as needed reads (those read ahead
    // become needed, those held already are not read again), the projections in their order of
    // use.
    void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                  const ExpertSelection& selection);
    // RoutedExpertTiles: the locator's format; the reads as prefetch's; the landed reads taken in
    // groups of the configured least count, computed at most tilesPerDispatch reads at a time, each
    // read checked by the locator as it is used, its tiles read where the read put them, the reads
    // given back once `compute` returns. A refused layer or projection counts nothing; a gather
    // that fails later is accounted to its end, with none of its reads left at the device.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const std::vector<std::int64_t>& experts) override;
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;
    // The same as read-ahead: the reads run only within the pipeline's read-ahead term until the
    // layer asks for them.
    void readAhead(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                   const ExpertSelection& selection);
    // Lets go of the layer's reads that no projection used (queued ones are dropped unread).
    void dropLayer(std::int64_t layer);
    void dropAll();
    // The first reason wins: the reads held are cancelled and every later call throws.
    void cancel(const std::string& reason);
    std::optional<std::string> cancellationReason() const;

    // The containers serving `layer`; TinyK3Error (configuration) when none does (or the backend
    // reads through another locator).
    const RoutedExpertContainers& containers(std::int64_t layer) const;
    bool serves(std::int64_t layer) const { return locator_->serves(layer); }
    const std::shared_ptr<ReadPipeline>& pipeline() const { return pipeline_; }
    const Configuration& configuration() const { return configuration_; }

    struct Counts {
        std::int64_t gathers = 0;
        std::int64_t tileReads = 0;       // reads submitted
        std::int64_t tilesComputed = 0;   // reads used by a gather
        std::int64_t aheadTileReads = 0;  // reads submitted ahead
        std::int64_t dispatches = 0;      // landed groups computed
        bool operator==(const Counts&) const = default;
    };
    Counts counts() const;
    // Reads submitted and not used yet.
    std::int64_t heldTileCount() const;

private:
    using Key = std::pair<std::int64_t, int>;  // layer, projection
    PipelinedRoutedExpertBackend(std::shared_ptr<ReadPipeline> pipeline, std::shared_ptr<ExpertTileLocator> locator,
                                 std::shared_ptr<ContainerTileLocator> containerTiles, Configuration configuration,
                                 std::shared_ptr<PipelinedTileAccount> account);
    std::int64_t priorityOf(std::int64_t layer, ExpertProjection projection) const;
    void submit(std::int64_t layer, const std::vector<ExpertProjection>& projections, const ExpertSelection& selection,
                bool ahead);
    struct ProjectionReads {
        ExpertProjection projection;
        std::span<const ExpertTileLocator::TileRead> reads;
    };
    // Submits the reads not held yet in one submission (those read ahead become needed unless
    // `ahead`).
    void submitReads(std::int64_t layer, const std::vector<ProjectionReads>& wanted, bool ahead);
    void checkUsable() const;
    // The held tickets of the reads, taken out of the held set (one gather's use).
    std::vector<ReadTicket> takeHeld(std::int64_t layer, ExpertProjection projection,
                                     const std::vector<ExpertTileLocator::TileRead>& reads);
    void lend(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
              const std::function<void(std::span<const LandedTile>)>& compute);
    // One dispatch's products, their time told to the account.
    void dispatch(std::span<const LandedTile> group, const std::function<void(std::span<const LandedTile>)>& compute);

    const std::shared_ptr<ReadPipeline> pipeline_;
    const std::shared_ptr<ExpertTileLocator> locator_;
    const std::shared_ptr<ContainerTileLocator> containerTiles_;  // the locator, when over containers
    const Configuration configuration_;
    const std::shared_ptr<PipelinedTileAccount> account_;

    mutable std::mutex lock_;
    std::map<Key, std::map<std::int64_t, ReadTicket>> held_;
    std::optional<std::string> cancellationReason_;
    Counts counts_;
};

}  // namespace corvane
