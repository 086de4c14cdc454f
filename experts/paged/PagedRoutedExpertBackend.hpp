// The routed-expert backend that keeps no expert weights between calls: for each projection it
// reads exactly the tiles holding the selected experts, through one fixed pool of aligned slots and
// one tile reader per container file, and hands the bytes to the array library by copying them or
// by adopting the slot memory. Expert memory stays within slotCount x slot size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "experts/backend/RoutedExpertBackend.hpp"
#include "experts/backend/RoutedExpertPhaseObserver.hpp"
#include "experts/containers/RoutedExpertContainers.hpp"
#include "experts/gather/ExpertGather.hpp"
#include "experts/paged/PagedBackendConfiguration.hpp"
#include "experts/paged/RoutedExpertReport.hpp"
#include "experts/paged/RoutedExpertScheduleCoordinator.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/reader/TileReader.hpp"

namespace corvane {

class PagedRoutedExpertBackend : public RoutedExpertBackend {
public:
    using Configuration = PagedBackendConfiguration;

    // The effective read-ahead; PagerError (configuration) for a configuration the slots cannot hold.
    static std::int64_t validate(const Configuration& configuration, std::int64_t containerCount) {
        return validatePagedBackend(configuration, containerCount);
    }

    // Checks the containers (canonical MXFP4, a tile of at least one byte: TinyK3Error) and the
    // configuration, then uses the shared pool (its slots must hold the widest tile and number the
    // configured slotCount: PagerError) or makes one of slotCount slots of the widest tile.
    PagedRoutedExpertBackend(std::shared_ptr<const RoutedExpertContainers> containers, Configuration configuration,
                             std::shared_ptr<BufferPool> sharedPool = nullptr,
                             TileReader::SuccessfulReadObserver successfulReadObserver = {},
                             std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver = nullptr);
    // Shuts down.
    ~PagedRoutedExpertBackend() override;
    PagedRoutedExpertBackend(const PagedRoutedExpertBackend&) = delete;
    PagedRoutedExpertBackend& operator=(const PagedRoutedExpertBackend&) = delete;

    tensor::array runProjection(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                                const ExpertSelection& selection) override;
    void prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                  const ExpertSelection& selection) override;

    // The reader of the entry's container file, opened through its file access on first use.
    std::shared_ptr<TileReader> reader(const RoutedExpertContainers::Entry& entry);
    // PagerError cancelled (the first reason) or configuration after shutdown.
    void checkUsable() const;
    // The first reason wins; the pool (shared or not) and every reader are cancelled.
    void cancel(const std::string& reason);
    // Closes every reader once; later calls return at once.
    void shutdown();
    // Bytes read by closed and open readers; saturating.
    SaturatingSum bytesRead() const;
    // The routes of closed and open readers' uncached reads (all zero without noCache).
    UncachedReadRoutes uncachedRoutes() const;
    // Never fails; waits up to 5 seconds for the pool to drain first.
    RoutedExpertReport report() const;
    // Gives back the slots of this layer's regions that were scheduled (by runProjection, prefetch
    // or a coordinator through them) and not yet taken. A coordinator that drops planned reads
    // calls it.
    void abandonScheduled(std::int64_t layer);
    // The tiles of this layer scheduled and not yet taken.
    std::int64_t scheduledTileCount(std::int64_t layer) const;
    void setScheduleCoordinator(std::weak_ptr<RoutedExpertScheduleCoordinator> coordinator);

    // Tile t of an entry: source id the 64-bit FNV-1a hash of the path's bytes, index t, the tile's
    // offset and tileStride bytes.
    static RegionDescriptor region(const RoutedExpertContainers::Entry& entry, std::int64_t tile);

    const RoutedExpertContainers& containers() const { return *containers_; }
    const Configuration& configuration() const { return configuration_; }
    const std::shared_ptr<BufferPool>& pool() const { return pool_; }
    std::int64_t effectiveReadAhead() const { return effectiveReadAhead_; }

private:
    struct Scheduled {
        std::shared_ptr<TileReader> reader;
        RegionDescriptor region;
    };

    // Schedules the tiles of one projection (ascending) and remembers them under the layer.
    std::vector<std::int64_t> scheduleProjection(const RoutedExpertContainers::Entry& entry,
                                                 const ExpertSelection& selection,
                                                 const std::shared_ptr<TileReader>& tileReader);
    ExpertTile fetchTile(const RoutedExpertContainers::Entry& entry, const std::shared_ptr<TileReader>& tileReader,
                         std::int64_t tile);
    // Under the lock: one more event, saturating.
    void countEvent(std::int64_t& counter);

    const std::shared_ptr<const RoutedExpertContainers> containers_;
    const Configuration configuration_;
    std::shared_ptr<BufferPool> pool_;
    bool ownsPool_ = false;
    std::int64_t effectiveReadAhead_ = 1;
    std::int64_t widestTile_ = 0;
    const TileReader::SuccessfulReadObserver successfulReadObserver_;
    const std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver_;

    mutable std::mutex lifecycle_;
    std::map<std::string, std::shared_ptr<TileReader>> readers_;
    std::optional<std::string> cancellationReason_;
    bool didShutdown_ = false;
    std::int64_t gatherCount_ = 0;
    std::int64_t tileFetchCount_ = 0;
    bool counterOverflowed_ = false;
    SaturatingSum retiredBytes_;
    UncachedReadRoutes retiredRoutes_;
    std::weak_ptr<RoutedExpertScheduleCoordinator> scheduleCoordinator_;
    std::map<std::int64_t, std::vector<Scheduled>> scheduledByLayer_;
    // Shared with the release callbacks of copied tiles, which may outlive a call.
    struct OutsideBytes {
        std::mutex lock;
        std::int64_t live = 0;
        std::int64_t peak = 0;
    };
    std::shared_ptr<OutsideBytes> outside_ = std::make_shared<OutsideBytes>();
};

}  // namespace corvane
