/*
 * Serves expert projections by paging tiles in from container files for each call and letting go
 * of them afterwards. runProjection finds the container, gets the reader for its file, queues the
 * tiles of the selection, then has the gather pull them one at a time through fetchTile, which
 * waits for the bytes and wraps them as arrays. prefetch queues the same tiles earlier. What is
 * queued but not yet taken is recorded by layer, so that a failure or a coordinator can give it
 * back. One mutex guards the readers, records, counters and lifecycle flags, and it is released
 * before waiting on a tile or calling pool, coordinator or open readers.
 */
#include "experts/paged/PagedRoutedExpertBackend.hpp"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "experts/backend/CanonicalMXFP4.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MemorySnapshots.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/pool/PagerError.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

namespace {

constexpr std::int64_t minimumSlotAlignment = 16384;
constexpr std::size_t copyAlignment = 64;

// Copies in chunks over the array library's threads: one thread alone copies a tile at a fraction
// of the memory bandwidth, and the consumer copying is what the next reads wait for.
void copyInParallel(std::byte* target, const std::byte* source, std::size_t bytes) {
    constexpr std::size_t chunkBytes = std::size_t{256} << 10;
    const std::size_t chunks = (bytes + chunkBytes - 1) / chunkBytes;
    tensor::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
        const std::size_t first = begin * chunkBytes;
        std::memcpy(target + first, source + first, std::min(bytes, end * chunkBytes) - first);
    });
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // The cast matters for bytes above 127: where char is signed, 0xE9 would widen to
        // 0xFFFFFFFFFFFFFFE9 and flip the upper bits of the hash too, so the id of a path would
        // depend on the platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

[[noreturn]] void refuseConfiguration(std::string message) {
    throw PagerError(PagerError::Configuration{std::move(message)});
}

// Records the expert-phase time on every way out of a projection.
class PhaseTimer {
public:
    explicit PhaseTimer(RoutedExpertPhaseObserver* observer)
        : observer_(observer), start_(MonotonicClock::nowNanoseconds()) {}
    // Runs during stack unwinding as well, so a projection that throws is still timed. The
    // observer is a plain pointer, and its owner must outlive the timer; runProjection passes the
    // one its backend holds.
    ~PhaseTimer() {
        if (observer_ != nullptr) observer_->recordExpertPhase(MonotonicClock::nowNanoseconds() - start_);
    }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

private:
    RoutedExpertPhaseObserver* observer_;
    std::uint64_t start_;
};

}  // namespace

// The hash and the tile index together name the region, so equal indices in two files stay apart.
// The region spans the full stride, which is why slots are sized by the widest stride and not by
// the weight bytes alone.
RegionDescriptor PagedRoutedExpertBackend::region(const RoutedExpertContainers::Entry& entry, std::int64_t tile) {
    return RegionDescriptor{{fnv1a(entry.path()), static_cast<std::uint64_t>(tile)},
                            entry.layout().tileOffset(tile),
                            entry.layout().tileStride};
}

// Ownership is settled in the initializer list, while sharedPool still holds what the caller
// passed; the body moves it away later. The widest tile has to be known before either branch,
// since it is the least slot size for a shared pool and the exact one for a pool made here.
PagedRoutedExpertBackend::PagedRoutedExpertBackend(std::shared_ptr<const RoutedExpertContainers> containers,
                                                   Configuration configuration, std::shared_ptr<BufferPool> sharedPool,
                                                   TileReader::SuccessfulReadObserver successfulReadObserver,
                                                   std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver)
    : containers_(std::move(containers)),
      configuration_(configuration),
      ownsPool_(sharedPool == nullptr),
      successfulReadObserver_(std::move(successfulReadObserver)),
      phaseObserver_(std::move(phaseObserver)) {
    for (const auto& [key, entry] : containers_->entries()) {
        widestTile_ = std::max(widestTile_, entry.layout().tileStride);
    }
    if (widestTile_ < 1) throw TinyK3Error::configuration("expert containers describe a zero-byte tile");
    requireCanonicalMXFP4(*containers_);
    effectiveReadAhead_ = validate(configuration_, static_cast<std::int64_t>(containers_->entries().size()));
    if (sharedPool) {
        // Larger slots are accepted because a tile then merely leaves part of its slot unused. The
        // slot count below must match exactly, since the configuration was validated against that
        // number.
        if (sharedPool->slotBytes() < widestTile_) {
            refuseConfiguration("the shared expert pool has " + std::to_string(sharedPool->slotBytes()) +
                                "-byte slots but this unit's widest tile is " + std::to_string(widestTile_) + " bytes");
        }
        if (sharedPool->slotCount() != configuration_.slotCount) {
            refuseConfiguration("the shared expert pool has " + std::to_string(sharedPool->slotCount()) +
                                " slots but this backend states " + std::to_string(configuration_.slotCount) +
                                "; one run has one pool and one stated slot count");
        }
        pool_ = std::move(sharedPool);
    } else {
        // A failing sysconf returns -1, and the maximum then falls back to 16384. With 4096-byte
        // pages the result is 16384, with 65536-byte pages it is 65536.
        const std::int64_t alignment = std::max<std::int64_t>(minimumSlotAlignment, ::sysconf(_SC_PAGESIZE));
        pool_ = BufferPool::create(
            BufferPoolConfiguration(configuration_.slotCount, widestTile_, alignment, CachePolicy::none(), false));
    }
}

PagedRoutedExpertBackend::~PagedRoutedExpertBackend() { shutdown(); }

// Cancellation is tested before shutdown, so a backend that went through both reports the
// cancellation reason.
void PagedRoutedExpertBackend::checkUsable() const {
    std::lock_guard lock(lifecycle_);
    if (cancellationReason_) throw PagerError(PagerError::Cancelled{*cancellationReason_});
    if (didShutdown_) refuseConfiguration("routed-expert backend used after shutdown");
}

// The usability checks are written out here because checkUsable takes the same non-recursive mutex
// and would deadlock. The lock stays held while the file is opened, so two threads asking for one
// path cannot both open it, and no reader can slip in after cancel or shutdown has taken its list.
std::shared_ptr<TileReader> PagedRoutedExpertBackend::reader(const RoutedExpertContainers::Entry& entry) {
    std::lock_guard lock(lifecycle_);
    if (cancellationReason_) throw PagerError(PagerError::Cancelled{*cancellationReason_});
    if (didShutdown_) refuseConfiguration("routed-expert backend used after shutdown");
    if (const auto found = readers_.find(entry.path()); found != readers_.end()) return found->second;
    TileReaderConfiguration readerConfiguration;
    readerConfiguration.queueDepth = configuration_.queueDepth;
    readerConfiguration.readAhead = effectiveReadAhead_;
    readerConfiguration.noCache = configuration_.noCache;
    readerConfiguration.slotAcquireTimeout = configuration_.slotAcquireTimeout;
    const int descriptor = entry.fileAccess().open(entry.path());
    auto opened = TileReader::create(descriptor, entry.path(), readerConfiguration, pool_, successfulReadObserver_);
    readers_.emplace(entry.path(), opened);
    return opened;
}

// Reaching the largest value already counts as overflow, because from then on the counter can't be
// told from one that lost events. The flag is shared by both counters, is never reset, and makes
// the report deny that the budget was respected.
void PagedRoutedExpertBackend::countEvent(std::int64_t& counter) {
    if (counter == std::numeric_limits<std::int64_t>::max()) {
        counterOverflowed_ = true;
    } else {
        ++counter;
        if (counter == std::numeric_limits<std::int64_t>::max()) counterOverflowed_ = true;
    }
}

// Must be called without the lock held. The tiles come from the same selection each time, so a
// second call for a prefetched projection adds no records, yet it still passes the full list to
// the reader.
std::vector<std::int64_t> PagedRoutedExpertBackend::scheduleProjection(const RoutedExpertContainers::Entry& entry,
                                                                       const ExpertSelection& selection,
                                                                       const std::shared_ptr<TileReader>& tileReader) {
    const TileSchedule schedule = scheduleTiles(entry, selection);
    std::vector<RegionDescriptor> regions;
    regions.reserve(schedule.tiles.size());
    for (const std::int64_t tile : schedule.tiles) regions.push_back(region(entry, tile));
    {
        // Remembered before scheduling, so that a failure can abandon whatever part was queued.
        std::lock_guard lock(lifecycle_);
        // A prefetched projection is scheduled again by its runProjection: remember each region
        // once, or the taken tile would leave a stale record behind on every such call.
        auto& scheduled = scheduledByLayer_[entry.layer()];
        for (const auto& r : regions) {
            // A record matches only when both reader and region agree. The search is linear over
            // the layer's outstanding tiles.
            const bool known = std::any_of(scheduled.begin(), scheduled.end(),
                                           [&](const Scheduled& s) { return s.reader == tileReader && s.region == r; });
            if (!known) scheduled.push_back({tileReader, r});
        }
    }
    // Called after the lock is released, so other threads can take tiles or cancel while the
    // reader queues the regions.
    tileReader->schedule(regions);
    return schedule.tiles;
}

// The record of a tile is removed only once its lease is held. If the wait throws, the record
// stays, and the catch in runProjection hands the region back through abandonScheduled.
ExpertTile PagedRoutedExpertBackend::fetchTile(const RoutedExpertContainers::Entry& entry,
                                               const std::shared_ptr<TileReader>& tileReader, std::int64_t tile) {
    const RegionDescriptor tileRegion = region(entry, tile);
    const std::uint64_t waitStart = MonotonicClock::nowNanoseconds();
    std::shared_ptr<SlotLease> lease;
    try {
        lease = tileReader->acquireRegion(tileRegion);
    } catch (...) {
        // A failed wait is reported as waiting time too; without this, time spent up to a timeout
        // or a cancellation would be missing from the observer's totals.
        if (phaseObserver_) phaseObserver_->recordIOWait(MonotonicClock::nowNanoseconds() - waitStart);
        throw;
    }
    if (phaseObserver_) phaseObserver_->recordIOWait(MonotonicClock::nowNanoseconds() - waitStart);
    {
        std::lock_guard lock(lifecycle_);
        countEvent(tileFetchCount_);
        auto& scheduled = scheduledByLayer_[entry.layer()];
        const auto taken = std::find_if(scheduled.begin(), scheduled.end(), [&](const Scheduled& s) {
            return s.reader == tileReader && s.region == tileRegion;
        });
        // No record is found when the layer was abandoned in the meantime, and the fetched tile is
        // then used all the same.
        if (taken != scheduled.end()) scheduled.erase(taken);
    }

    const auto& layout = entry.layout();
    const auto packedBytes = static_cast<std::size_t>(layout.geometry.packedBytesPerTile());
    const auto scaleOffset = static_cast<std::size_t>(layout.scaleOffsetInTile);
    const auto scaleBytes = static_cast<std::size_t>(layout.geometry.scaleBytesPerTile());
    // Within a slot the tile keeps its file layout: packed weights at the start and scales at
    // scaleOffset, which need not follow the weights directly.
    std::byte* base = lease->bytes().data();

    // After the two retains there are three references: two belong to the arrays and one to this
    // call. The slot therefore stays occupied until both arrays are freed, and the callbacks hold
    // the lease object itself alive until then.
    if (configuration_.transferMode == BufferTransferMode::adopt) {
        // One lease reference per wrapped array, each given back exactly once when the array
        // library frees that array (or at once if it cannot be made); then this call's own.
        lease->retain();
        lease->retain();
        try {
            MXFP4Weights weights = MXFP4Weights::makeArrays(
                base, base + scaleOffset, entry.expertsPerTile(), entry.rowsPerExpert(), entry.inFeatures(),
                [lease] { lease->release(); }, [lease] { lease->release(); });
            lease->release();
            return weights;
        } catch (...) {
            lease->release();
            throw;
        }
    }

    // Copy transfer: the slot is free again as soon as the bytes are copied.
    const std::size_t copyBytes = packedBytes + scaleBytes;
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 1000 bytes
    // become (1000 + 63) / 64 = 16 blocks, or 1024 bytes. The accounting below uses the unrounded
    // size.
    void* copy = std::aligned_alloc(copyAlignment, (copyBytes + copyAlignment - 1) / copyAlignment * copyAlignment);
    if (copy == nullptr) {
        lease->release();
        throw StorageCoreError::invalidArgument("cannot allocate a copy of an expert tile");
    }
    auto* target = static_cast<std::byte*>(copy);
    copyInParallel(target, base, packedBytes);
    // The copy closes any gap in the tile, so here the scales begin at packedBytes and not at
    // scaleOffset. The lease may be released only after this second copy, since the slot can be
    // refilled from then on.
    copyInParallel(target + packedBytes, base + scaleOffset, scaleBytes);
    lease->release();
    const auto outsideBytes = static_cast<std::int64_t>(copyBytes);
    {
        std::lock_guard lock(outside_->lock);
        // Added before the arrays exist, so a release callback always subtracts bytes that were
        // already counted and live cannot go below zero.
        outside_->live += outsideBytes;
        outside_->peak = std::max(outside_->peak, outside_->live);
    }
    // Both arrays share the copy; it is freed with the second of them.
    auto remaining = std::make_shared<std::atomic<int>>(2);
    // fetch_sub returns the earlier value: the first callback sees 2 and leaves, the second sees 1
    // and frees the memory. The counter block is captured by shared pointer in place of the
    // backend, so arrays may be freed after the backend is gone.
    const ReleaseCallback release = [copy, remaining, outside = outside_, outsideBytes] {
        if (remaining->fetch_sub(1) != 1) return;
        std::free(copy);
        std::lock_guard lock(outside->lock);
        outside->live -= outsideBytes;
    };
    return MXFP4Weights::makeArrays(target, target + packedBytes, entry.expertsPerTile(), entry.rowsPerExpert(),
                                    entry.inFeatures(), release, release);
}

// Getting the reader comes first because it also refuses a cancelled or closed backend before
// anything is counted or queued. From scheduling on, every exception passes through the catch,
// since regions may be queued by then.
tensor::array PagedRoutedExpertBackend::runProjection(const tensor::array& input, std::int64_t layer,
                                                      ExpertProjection projection, const ExpertSelection& selection) {
    const PhaseTimer phase(phaseObserver_.get());
    const auto& entry = containers_->container(layer, projection);
    const std::shared_ptr<TileReader> tileReader = reader(entry);
    {
        std::lock_guard lock(lifecycle_);
        countEvent(gatherCount_);
    }
    try {
        (void)scheduleProjection(entry, selection, tileReader);
        GatherEvaluationCallback onEvaluation;
        if (phaseObserver_) {
            onEvaluation = [observer = phaseObserver_.get()](std::uint64_t nanoseconds) {
                observer->recordGatherCompute(nanoseconds);
                observer->recordGatherEvaluation();
            };
        }
        // The gather asks for tiles through the callback, tilesPerDispatch to a group, so slots
        // are taken as the work proceeds and not for the whole selection up front.
        tensor::array result = gatherExperts(input, entry, selection, configuration_.tilesPerDispatch, onEvaluation,
                                             [&](std::int64_t tile) { return fetchTile(entry, tileReader, tile); });
        // A cancel or shutdown that arrives during the gather turns even a finished result into an
        // exception.
        checkUsable();
        return result;
    } catch (...) {
        // Tiles scheduled for this layer and never taken would keep their slots.
        abandonScheduled(layer);
        throw;
    }
}

void PagedRoutedExpertBackend::prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                        const ExpertSelection& selection) {
    // This setting turns off only the reads issued here. The coordinator below is told about the
    // layer either way, and the usability check is skipped along with the reads.
    if (configuration_.prefetchProjections) {
        checkUsable();
        for (const ExpertProjection projection : projections) {
            const auto& entry = containers_->container(layer, projection);
            (void)scheduleProjection(entry, selection, reader(entry));
        }
    }
    std::shared_ptr<RoutedExpertScheduleCoordinator> coordinator;
    {
        std::lock_guard lock(lifecycle_);
        // Locking the weak pointer gives null once the coordinator is gone, and keeps it alive
        // during the call otherwise. The call itself is made without the mutex, because a
        // coordinator may come back through abandonScheduled, which takes it.
        coordinator = scheduleCoordinator_.lock();
    }
    if (coordinator) coordinator->advanceAhead(layer);
}

// The records are moved out under the lock, so two concurrent calls can't give back the same
// region twice. They are then grouped by reader: two regions of one file and one of another lead
// to two abandon calls, the first with both regions.
void PagedRoutedExpertBackend::abandonScheduled(std::int64_t layer) {
    std::vector<Scheduled> scheduled;
    {
        std::lock_guard lock(lifecycle_);
        const auto found = scheduledByLayer_.find(layer);
        if (found == scheduledByLayer_.end()) return;
        scheduled = std::move(found->second);
        scheduledByLayer_.erase(found);
    }
    std::map<TileReader*, std::pair<std::shared_ptr<TileReader>, std::vector<RegionDescriptor>>> byReader;
    for (auto& s : scheduled) {
        auto& slot = byReader[s.reader.get()];
        slot.first = s.reader;
        slot.second.push_back(s.region);
    }
    for (auto& [key, pair] : byReader) pair.first->abandon(pair.second);
}

// A layer without an entry and a layer whose tiles were all taken both give 0, as fetchTile may
// leave an empty list behind.
std::int64_t PagedRoutedExpertBackend::scheduledTileCount(std::int64_t layer) const {
    std::lock_guard lock(lifecycle_);
    const auto found = scheduledByLayer_.find(layer);
    return found == scheduledByLayer_.end() ? 0 : static_cast<std::int64_t>(found->second.size());
}

void PagedRoutedExpertBackend::setScheduleCoordinator(std::weak_ptr<RoutedExpertScheduleCoordinator> coordinator) {
    std::lock_guard lock(lifecycle_);
    scheduleCoordinator_ = std::move(coordinator);
}

// The reason is stored and the readers are listed under one lock. A reader is thus either in the
// list and gets cancelled, or was requested later and is refused. A repeated call passes on the
// first reason again.
void PagedRoutedExpertBackend::cancel(const std::string& reason) {
    std::string stored;
    std::vector<std::shared_ptr<TileReader>> open;
    {
        std::lock_guard lock(lifecycle_);
        if (!cancellationReason_) cancellationReason_ = reason;
        stored = *cancellationReason_;
        for (const auto& [path, r] : readers_) open.push_back(r);
    }
    pool_->cancel(stored);
    for (const auto& r : open) r->cancel(stored);
}

// The flag is set and the readers are taken out in one locked step, so only one caller closes them
// and no new one can be opened. Another caller returns at once, possibly while the first is still
// closing.
void PagedRoutedExpertBackend::shutdown() {
    std::map<std::string, std::shared_ptr<TileReader>> closing;
    {
        std::lock_guard lock(lifecycle_);
        if (didShutdown_) return;
        didShutdown_ = true;
        closing.swap(readers_);
        scheduledByLayer_.clear();
    }
    SaturatingSum closed;
    UncachedReadRoutes closedRoutes;
    for (const auto& [path, r] : closing) {
        r->close();
        // Statistics are taken after close, so that reads finished up to then are in the retired
        // totals.
        const TileReaderStatistics statistics = r->statistics();
        closed.add(statistics.bytesRead);
        // A reader that lost count adds the largest value on top of its bytes, which carries its
        // overflow into the sum instead of hiding it behind a plausible total.
        if (statistics.byteCountOverflowed) closed.add(std::numeric_limits<std::uint64_t>::max());
        if (statistics.uncachedRoutes) addUncachedRoutes(closedRoutes, *statistics.uncachedRoutes);
    }
    {
        std::lock_guard lock(lifecycle_);
        retiredBytes_.add(closed.effectiveValue());
        if (closed.didOverflow) retiredBytes_.add(std::numeric_limits<std::uint64_t>::max());
        addUncachedRoutes(retiredRoutes_, closedRoutes);
    }
    // A shared pool is left as it is, since other backends may still be using its slots.
    if (ownsPool_) pool_->dropCachedSlots();
}

// The retired total and the list of open readers are copied under one lock. Shutdown removes
// readers from the map before it adds their bytes, so no reader is counted twice.
SaturatingSum PagedRoutedExpertBackend::bytesRead() const {
    SaturatingSum total;
    std::vector<std::shared_ptr<TileReader>> open;
    {
        std::lock_guard lock(lifecycle_);
        total = retiredBytes_;
        for (const auto& [path, r] : readers_) open.push_back(r);
    }
    for (const auto& r : open) {
        const TileReaderStatistics statistics = r->statistics();
        total.add(statistics.bytesRead);
        if (statistics.byteCountOverflowed) total.add(std::numeric_limits<std::uint64_t>::max());
    }
    return total;
}

UncachedReadRoutes PagedRoutedExpertBackend::uncachedRoutes() const {
    UncachedReadRoutes total;
    std::vector<std::shared_ptr<TileReader>> open;
    {
        std::lock_guard lock(lifecycle_);
        total = retiredRoutes_;
        for (const auto& [path, r] : readers_) open.push_back(r);
    }
    for (const auto& r : open) {
        if (const auto routes = r->statistics().uncachedRoutes) addUncachedRoutes(total, *routes);
    }
    return total;
}

RoutedExpertReport PagedRoutedExpertBackend::report() const {
    // Polls every 500 microseconds until no slot is filling, ready or leased. Adopted arrays that
    // are still alive keep their leases and can use up the whole wait; the report is then made
    // with the figures as they stand.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const SlotCensus census = pool_->census();
        if (census.filling == 0 && census.ready == 0 && census.leased == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::int64_t gatherCount = 0;
    std::int64_t tileFetchCount = 0;
    bool eventOverflow = false;
    std::vector<std::shared_ptr<TileReader>> open;
    {
        std::lock_guard lock(lifecycle_);
        gatherCount = gatherCount_;
        tileFetchCount = tileFetchCount_;
        eventOverflow = counterOverflowed_;
        for (const auto& [path, r] : readers_) open.push_back(r);
    }
    RoutedExpertReport report;
    for (const auto& r : open) {
        const TileReaderStatistics statistics = r->statistics();
        const auto readCount = checkedAdd(report.readCount, statistics.readCount);
        const auto shortReads = checkedAdd(report.shortReadCount, statistics.shortReadCount);
        // These two counts cover the readers still open. A sum past the range is pinned at the
        // largest value and flagged, which ends up as a pool fault below.
        report.readCount = readCount.value_or(std::numeric_limits<std::int64_t>::max());
        report.shortReadCount = shortReads.value_or(std::numeric_limits<std::int64_t>::max());
        eventOverflow = eventOverflow || !readCount || !shortReads;
    }
    // Bytes of the readers shutdown retired count too.
    const SaturatingSum bytes = bytesRead();
    const BufferPoolStatistics pool = pool_->statistics();
    report.containerTotalBytes = containers_->totalBytes();
    report.budgetBytes = pool.budgetBytes;
    report.slotCount = pool.slotCount;
    report.slotBytes = pool.slotBytes;
    report.queueDepth = configuration_.queueDepth;
    report.readAhead = effectiveReadAhead_;
    // Shows how far the experts exceed the memory given to them: 64 GiB of containers over a 16
    // GiB pool give 4.0.
    report.budgetRatio = static_cast<double>(report.containerTotalBytes) / static_cast<double>(report.budgetBytes);
    report.bytesRead = bytes.effectiveValue();
    report.gatherCount = gatherCount;
    report.tileFetchCount = tileFetchCount;
    report.poolPeakBytes = pool.peakInUseBytes;
    report.poolPeakSlots = pool.peakInUseSlots;
    report.poolFaults = pool.faults;
    if (bytes.didOverflow) report.poolFaults.emplace_back("expert byte accounting overflowed");
    if (eventOverflow) report.poolFaults.emplace_back("expert event accounting overflowed");
    {
        std::lock_guard lock(outside_->lock);
        report.outsidePoolPeakBytes = outside_->peak;
    }
    // Copies of at most one dispatch group's tiles live outside the pool at a time (twice that
    // allowed under copy transfer); adopted tiles stay in their slots.
    const std::int64_t outsideAllowance =
        configuration_.transferMode == BufferTransferMode::copy
            ? checkedMultiply(checkedMultiply(configuration_.tilesPerDispatch, widestTile_), std::int64_t{2})
                  .value_or(std::numeric_limits<std::int64_t>::max())
            : checkedMultiply(configuration_.tilesPerDispatch, widestTile_)
                  .value_or(std::numeric_limits<std::int64_t>::max());
    // An overflow denies the budget because the totals no longer prove anything. With 4 tiles per
    // dispatch and a widest tile of 1 MiB, copying allows 8 MiB outside the pool. Under adoption
    // the outside peak stays 0, so that term holds.
    report.budgetRespected = !bytes.didOverflow && !eventOverflow && report.outsidePoolPeakBytes <= outsideAllowance &&
                             pool.slotCount >= pool.peakInUseSlots;
    // The peak is clamped as an unsigned value before the cast, so a huge one can't turn negative.
    report.mlxPeakBytes = static_cast<std::int64_t>(
        std::min<std::size_t>(tensor::get_peak_memory(), std::numeric_limits<std::int64_t>::max()));
    if (const auto usage = MemoryUsage::current()) report.processPeakResidentBytes = usage->peakResidentBytes;
    return report;
}

}  // namespace corvane
