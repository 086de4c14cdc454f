// The routed-expert tiles of a run read through its read pipeline: one request per tile (a tile
// holds its experts' whole projection), submitted when a layer announces its experts (prefetch) or
// earlier as read-ahead, and lent to the routed step in the order the reads land, each landed
// group where the pipeline put it, the group's reads given back once its products are done. One
// backend serves every layer of the container sets it is given.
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
#include <string>
#include <utility>
#include <vector>

#include "experts/backend/ExpertSelection.hpp"
#include "experts/backend/RoutedExpertPhaseObserver.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "model-weights/reads/PipelineFiles.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class PipelinedRoutedExpertBackend final : public RoutedExpertTiles {
public:
    struct Configuration {
        // Landed tiles computed in one kernel dispatch at most (raised to 1).
        std::int64_t tilesPerDispatch = 1;
        // Kept for the knob that sets it: every tile is read in place now, its room back once its
        // group's products are done.
        bool copyTiles = false;
        // When a layer's projection is needed, for the reads' priority (smaller is sooner); absent:
        // layer x 4 + the order of use (w1, w3, w2).
        std::function<std::int64_t(std::int64_t layer, ExpertProjection projection)> priority;
        // Told the bytes of every tile read that landed and was used.
        std::function<void(std::uint64_t bytes)> landedTileBytes;
        // The pipeline's file for a container (a model registers each file once for all its
        // readers); absent: the backend registers each container file itself at its first read,
        // opened through the entry's file access.
        std::function<ReadFileId(const RoutedExpertContainers::Entry& entry)> fileOf;
    };

    // Throws TinyK3Error (configuration) for no containers, a layer given twice, a zero-byte tile or
    // a container that is not canonical MXFP4.
    PipelinedRoutedExpertBackend(std::shared_ptr<ReadPipeline> pipeline,
                                 std::vector<std::shared_ptr<const RoutedExpertContainers>> containers,
                                 Configuration configuration,
                                 std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver = nullptr);
    ~PipelinedRoutedExpertBackend() override;
    PipelinedRoutedExpertBackend(const PipelinedRoutedExpertBackend&) = delete;
    PipelinedRoutedExpertBackend& operator=(const PipelinedRoutedExpertBackend&) = delete;

    // Submits every tile of these projections for the selection as needed reads (those read ahead
    // become needed), most urgent first.
    void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                  const ExpertSelection& selection);
    // RoutedExpertTiles: canonical MXFP4, one tile per expert's projection (its place in the
    // container's tile found from the schedule); the reads as prefetch's; the landed reads taken
    // in groups of the shared least count (leastLandedGroup, at most tilesPerDispatch), computed
    // at most tilesPerDispatch container tiles at a time, their experts read where the reads put
    // them, the reads given back once `compute` returns.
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

    // The containers serving `layer`; TinyK3Error (configuration) when none does.
    const RoutedExpertContainers& containers(std::int64_t layer) const;
    bool serves(std::int64_t layer) const { return containers_.contains(layer); }
    const std::shared_ptr<ReadPipeline>& pipeline() const { return pipeline_; }
    const Configuration& configuration() const { return configuration_; }
    // The widest tile stride of every container served.
    std::int64_t widestTileBytes() const { return widestTile_; }

    struct Counts {
        std::int64_t gathers = 0;
        std::int64_t tileReads = 0;       // tiles submitted
        std::int64_t tilesComputed = 0;   // tiles used by a gather
        std::int64_t aheadTileReads = 0;  // tiles submitted ahead
        std::int64_t dispatches = 0;      // landed groups computed
        bool operator==(const Counts&) const = default;
    };
    Counts counts() const;
    // Tiles submitted and not used yet.
    std::int64_t heldTileCount() const;

private:
    using Key = std::pair<std::int64_t, int>;  // layer, projection
    std::int64_t priorityOf(std::int64_t layer, ExpertProjection projection) const;
    ReadFileId fileOf(const RoutedExpertContainers::Entry& entry);
    void submit(std::int64_t layer, const std::vector<ExpertProjection>& projections, const ExpertSelection& selection,
                bool ahead);
    void checkUsable() const;
    // The held tickets of the schedule's tiles, taken out of the held set (one gather's use).
    std::vector<ReadTicket> takeHeld(std::int64_t layer, ExpertProjection projection,
                                     const std::vector<std::int64_t>& tiles);

    const std::shared_ptr<ReadPipeline> pipeline_;
    std::map<std::int64_t, std::shared_ptr<const RoutedExpertContainers>> containers_;
    const Configuration configuration_;
    const std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver_;
    std::int64_t widestTile_ = 0;

    PipelineFiles files_;
    mutable std::mutex lock_;
    std::map<Key, std::map<std::int64_t, ReadTicket>> held_;
    std::optional<std::string> cancellationReason_;
    Counts counts_;
};

}  // namespace corvane
