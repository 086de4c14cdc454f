/*
 * Builds one buffer pool sized for the widest expert tile of a run, hands it to per-layer paged
 * backends made on demand, and feeds those backends a queue of tiles to read early. Creation
 * checks the layers' containers, sizes the pool and fixes everything that is later read without
 * the lock. After that, scheduleAhead fills the queue for a token and advanceAhead drains it in
 * layer order, each batch going through the backend of its layer. Shutdown is final: it empties
 * the backend map and the queue, and later requests for a backend are refused.
 */
#include "deepseek-v4/residency/DeepSeekV4RunExpertBackends.hpp"

#include <unistd.h>

#include <algorithm>

#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/pool/PagerError.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuse(std::string message) { throw PagerError(PagerError::Configuration{std::move(message)}); }

// A floor for the slot alignment in bytes; the page size replaces it only when larger.
constexpr std::int64_t minimumPoolAlignment = 16384;

// Gives 0 when the clock reads no later than `start`: 500 then 480 yields 0, where the unsigned
// subtraction would wrap to a huge duration.
std::uint64_t elapsedSince(std::uint64_t start) {
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    return now > start ? now - start : 0;
}

}  // namespace

DeepSeekV4RunExpertBackends::DeepSeekV4RunExpertBackends(
    Configuration configuration, Observers observers,
    std::map<std::int64_t, std::shared_ptr<const RoutedExpertContainers>> units, std::int64_t slotBytes,
    std::shared_ptr<BufferPool> pool)
    : configuration_(configuration),
      observers_(std::move(observers)),
      units_(std::move(units)),
      slotBytes_(slotBytes),
      pool_(std::move(pool)) {}

// Harmless after an explicit shutdown, which makes this second call return at once.
DeepSeekV4RunExpertBackends::~DeepSeekV4RunExpertBackends() { shutdown(); }

std::shared_ptr<DeepSeekV4RunExpertBackends> DeepSeekV4RunExpertBackends::create(std::vector<LayerUnit> units,
                                                                                 Configuration configuration,
                                                                                 Observers observers) {
    if (units.empty()) refuse("a run-scoped expert residency needs at least one layer's containers");
    std::map<std::int64_t, std::shared_ptr<const RoutedExpertContainers>> byLayer;
    // Both maxima run over all layers, because one pool and one configuration serve them all: tile
    // strides of 4096 and 6144 in two layers give slots of 6144 bytes.
    std::int64_t widestTile = 0;
    std::int64_t mostContainers = 0;
    for (LayerUnit& unit : units) {
        if (byLayer.contains(unit.layer)) {
            refuse("layer " + std::to_string(unit.layer) + " appears twice in the expert residency");
        }
        for (const auto& [key, entry] : unit.containers->entries()) {
            widestTile = std::max(widestTile, entry.layout().tileStride);
        }
        mostContainers = std::max(mostContainers, static_cast<std::int64_t>(unit.containers->entries().size()));
        // The move comes last, as the loops above still read the containers through `unit`.
        byLayer.emplace(unit.layer, std::move(unit.containers));
    }
    // A storage-side refusal of the residency's configuration, like the others here.
    if (widestTile < 1) refuse("expert containers describe a zero-byte tile");
    (void)PagedRoutedExpertBackend::validate(configuration, mostContainers);
    // sysconf returns -1 on failure, and the maximum then falls back to the floor; a 4096-byte
    // page gives 16384 as well.
    const std::int64_t alignment = std::max<std::int64_t>(minimumPoolAlignment, ::sysconf(_SC_PAGESIZE));
    auto pool = BufferPool::create(
        BufferPoolConfiguration(configuration.slotCount, widestTile, alignment, CachePolicy::none(), false));
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr, since backend() hands out weak_from_this().
    return std::shared_ptr<DeepSeekV4RunExpertBackends>(new DeepSeekV4RunExpertBackends(
        configuration, std::move(observers), std::move(byLayer), widestTile, std::move(pool)));
}

std::shared_ptr<DeepSeekV4RunExpertBackends> DeepSeekV4RunExpertBackends::create(
    const DeepSeekV4ModelArtifact& artifact, Configuration configuration) {
    std::vector<LayerUnit> units;
    for (const auto& layer : artifact.layers()) {
        units.push_back(LayerUnit{layer.plan->layer(), layer.expertUnit->containers()});
    }
    Observers observers;
    observers.successfulRead = DeepSeekV4ReadAccounting::expertReadRecorder(artifact.readAccounting());
    observers.phase = artifact.phaseAccounting();
    // The callbacks hold shared pointers to the accounting rather than a reference to the
    // artifact, so they stay valid for as long as the residency keeps them.
    observers.build = [phases = artifact.phaseAccounting()](std::uint64_t nanoseconds) {
        phases->add(DeepSeekV4PhaseAccounting::Phase::expertBackendBuild, nanoseconds);
    };
    observers.retire = [phases = artifact.phaseAccounting()](std::uint64_t nanoseconds) {
        phases->add(DeepSeekV4PhaseAccounting::Phase::expertBackendShutdown, nanoseconds);
    };
    observers.retiredRoutes = [reads = artifact.readAccounting()](const UncachedReadRoutes& routes) {
        if (reads) reads->recordExpertRoutes(routes);
    };
    return create(std::move(units), configuration, std::move(observers));
}

std::vector<DeepSeekV4RunExpertBackends::HashRoutedLayer> DeepSeekV4RunExpertBackends::loadHashRoutedLayers(
    const std::function<void()>& checkCancellation, const DeepSeekV4ModelArtifact& artifact) {
    std::vector<HashRoutedLayer> layers;
    const std::int64_t vocabularySize = artifact.plan().config.vocabularySize;
    for (const auto& layer : artifact.layers()) {
        if (!layer.plan->usesTokenHashRouting()) continue;
        const std::int64_t index = layer.plan->layer();
        // For layer 2 this is "layers.2.ffn.gate.tid2eid".
        const std::string tensor = "layers." + std::to_string(index) + ".ffn.gate.tid2eid";
        try {
            layers.push_back(HashRoutedLayer{
                index, layer.artifact->cachedExpertMap(tensor, vocabularySize, layer.plan->expertsPerToken(),
                                                       layer.plan->routedExpertCount(), checkCancellation)});
        } catch (const std::exception&) {
            // The layer's own step reads the map again and reports the failure there.
        }
    }
    return layers;
}

// Looks the layer up under the lock, builds without it, then looks again before storing. Two
// callers may therefore build the same layer at once; the first to store wins and the other shuts
// its own copy down and returns the stored one.
std::shared_ptr<PagedRoutedExpertBackend> DeepSeekV4RunExpertBackends::backend(std::int64_t layer) {
    {
        std::lock_guard guard(lock_);
        if (didShutdown_) refuse("expert residency used after shutdown");
        if (const auto found = backends_.find(layer); found != backends_.end()) return found->second;
    }
    // `units_` is const after construction, so it is read without the lock.
    const auto unit = units_.find(layer);
    if (unit == units_.end()) {
        refuse("layer " + std::to_string(layer) + " has no containers in this expert residency");
    }
    // The backend refuses such containers as a tiny-K3 configuration fault; here it is the
    // residency's storage configuration, reported as at creation.
    std::int64_t widestTile = 0;
    // Checked per layer because creation looks only at the widest tile of all layers: a layer with
    // zero strides passes there when another layer has a wider one.
    for (const auto& [key, entry] : unit->second->entries())
        widestTile = std::max(widestTile, entry.layout().tileStride);
    if (widestTile < 1) refuse("expert containers describe a zero-byte tile");
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    auto built = std::make_shared<PagedRoutedExpertBackend>(unit->second, configuration_, pool_,
                                                            observers_.successfulRead, observers_.phase);
    // A weak pointer, because `backends_` owns the backend and a strong one back would keep both
    // alive forever.
    built->setScheduleCoordinator(weak_from_this());
    // Reported for every completed build, including one discarded below, whereas `buildCount_`
    // counts only the stored ones.
    if (observers_.build) observers_.build(elapsedSince(start));

    std::shared_ptr<PagedRoutedExpertBackend> stored;
    bool shutDown = false;
    {
        std::lock_guard guard(lock_);
        if (didShutdown_) {
            shutDown = true;
        } else if (const auto found = backends_.find(layer); found != backends_.end()) {
            stored = found->second;
        } else {
            backends_.emplace(layer, built);
            ++buildCount_;
            return built;
        }
    }
    // Nothing outlives a shutdown, and the first backend stored for a layer stays its backend.
    built->shutdown();
    // A shutdown during the build ends here: the new backend is already shut down, and the caller
    // gets the same refusal as at entry.
    if (shutDown) refuse("expert residency used after shutdown");
    return stored;
}

// Prepares the whole queue in locals and swaps it in at the end, so a throw on the way leaves the
// previous queue as it was. With a limit of zero or less, or no layers, the previous queue also
// stays.
void DeepSeekV4RunExpertBackends::scheduleAhead(std::int64_t token, const std::vector<HashRoutedLayer>& layers) {
    if (configuration_.crossLayerPrefetchTiles <= 0 || layers.empty()) return;
    std::vector<const HashRoutedLayer*> ordered;
    for (const auto& layer : layers) ordered.push_back(&layer);
    // advanceAhead retires entries from the front by layer number, which works only on a queue
    // sorted by layer.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->layer < b->layer; });

    std::vector<AheadEntry> entries;
    for (const HashRoutedLayer* layer : ordered) {
        const auto unit = units_.find(layer->layer);
        if (unit == units_.end()) continue;
        // The layer's backend is requested right after this, so its build, or a refusal after
        // shutdown, happens before the queue is touched.
        const ExpertSelection experts = layer->map.check({token});
        (void)backend(layer->layer);
        for (const ExpertProjection projection : allExpertProjections) {
            const auto& entry = unit->second->container(layer->layer, projection);
            AheadEntry ahead{layer->layer, projection, {}};
            for (const std::int64_t tile : scheduleTiles(entry, experts).tiles) {
                // Only whether the tile's byte offset fits in 64 bits matters here; the value is
                // not kept. Tile 3 with stride 4096 and first offset 512 would start at 12800.
                const auto tileBytes = checkedMultiply(static_cast<std::uint64_t>(tile),
                                                       static_cast<std::uint64_t>(entry.layout().tileStride));
                if (!checkedAdd(tileBytes, static_cast<std::uint64_t>(entry.layout().firstTileOffset))) {
                    refuse("layer " + std::to_string(layer->layer) + " has an expert tile beyond the byte range");
                }
                ahead.regions.push_back(PagedRoutedExpertBackend::region(entry, tile));
            }
            entries.push_back(std::move(ahead));
        }
    }
    {
        std::lock_guard guard(lock_);
        ahead_ = std::move(entries);
        aheadCursor_ = 0;
        aheadOffset_ = 0;
        // Tiles issued for the previous token stop counting against the budget; the running totals
        // in `issuedAhead_` are kept.
        outstandingAhead_.clear();
    }
    // -1 lies below the layer numbers, so nothing is retired and issuing starts at the front.
    advanceAhead(-1);
}

// Each pass claims one batch from a single entry under the lock, then schedules it without the
// lock. With a limit of 8 and entries of 5 and 6 tiles, the first pass issues 5, the second 3 and
// leaves the offset at 3, and the third finds no budget and returns.
void DeepSeekV4RunExpertBackends::advanceAhead(std::int64_t layer) {
    for (;;) {
        AheadEntry issue;
        {
            std::lock_guard guard(lock_);
            if (didShutdown_) return;
            const auto size = static_cast<std::int64_t>(ahead_.size());
            // Entries up to `layer` are dropped even if partly issued, since reading ahead for a
            // layer that has announced its experts comes too late. Several entries share a layer,
            // one per projection, so repeated erasures do nothing.
            while (aheadCursor_ < size && ahead_[static_cast<std::size_t>(aheadCursor_)].layer <= layer) {
                outstandingAhead_.erase(ahead_[static_cast<std::size_t>(aheadCursor_)].layer);
                ++aheadCursor_;
                aheadOffset_ = 0;
            }
            if (aheadCursor_ >= size) return;
            std::int64_t used = 0;
            // Counts only layers after `layer`. An entry issued in full is already behind the
            // cursor, so its layer's count may still be in the map and must be skipped here.
            for (auto it = outstandingAhead_.upper_bound(layer); it != outstandingAhead_.end(); ++it) {
                used += it->second;
            }
            const AheadEntry& entry = ahead_[static_cast<std::size_t>(aheadCursor_)];
            const std::int64_t remaining = static_cast<std::int64_t>(entry.regions.size()) - aheadOffset_;
            const std::int64_t budget = configuration_.crossLayerPrefetchTiles - used;
            const std::int64_t n = std::min(remaining, budget);
            if (n < 1) return;
            const auto first = entry.regions.begin() + aheadOffset_;
            // The regions are copied because `ahead_` may be replaced or cleared once the lock is
            // released.
            issue = AheadEntry{entry.layer, entry.projection, std::vector<RegionDescriptor>(first, first + n)};
            if (budget < remaining) {
                aheadOffset_ += n;
            } else {
                ++aheadCursor_;
                aheadOffset_ = 0;
            }
            // Counted in the same locked section as the claim, so a concurrent call can neither
            // take the same tiles nor spend the same budget.
            outstandingAhead_[issue.layer] += n;
            issuedAhead_[issue.layer] += n;
        }
        // backend() takes the lock itself, and the mutex is not recursive, so this must stay
        // outside the guarded block.
        const std::shared_ptr<PagedRoutedExpertBackend> layerBackend = backend(issue.layer);
        layerBackend->checkUsable();
        const auto& entry = units_.at(issue.layer)->container(issue.layer, issue.projection);
        layerBackend->reader(entry)->schedule(issue.regions);
    }
}

void DeepSeekV4RunExpertBackends::cancel(const std::string& reason) noexcept {
    std::vector<std::shared_ptr<PagedRoutedExpertBackend>> built;
    {
        std::lock_guard guard(lock_);
        // Copies of the pointers keep the backends alive if a shutdown empties the map meanwhile.
        // The map is left intact, so shutdown still retires them.
        for (const auto& [layer, b] : backends_) built.push_back(b);
    }
    pool_->cancel(reason);
    for (const auto& b : built) b->cancel(reason);
}

void DeepSeekV4RunExpertBackends::shutdown() {
    std::map<std::int64_t, std::shared_ptr<PagedRoutedExpertBackend>> built;
    {
        std::lock_guard guard(lock_);
        // A second caller returns at once, possibly while the first is still retiring backends.
        if (didShutdown_) return;
        didShutdown_ = true;
        // Taking the map out under the lock lets the slow shutdowns below run without it.
        built.swap(backends_);
        ahead_.clear();
        outstandingAhead_.clear();
    }
    for (const auto& [layer, b] : built) {
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        b->shutdown();
        if (observers_.retire) observers_.retire(elapsedSince(start));
        // The routes are read after the backend has shut down and while `built` still owns it.
        if (observers_.retiredRoutes) observers_.retiredRoutes(b->uncachedRoutes());
    }
    // Comes after the loop because the backends share this pool.
    pool_->dropCachedSlots();
}

std::int64_t DeepSeekV4RunExpertBackends::buildCount() const {
    std::lock_guard guard(lock_);
    return buildCount_;
}

DeepSeekV4RunExpertBackends::AheadState DeepSeekV4RunExpertBackends::aheadState() const {
    std::lock_guard guard(lock_);
    // The values are positional and must follow the field order of AheadState; one lock covers
    // them all, so they belong to the same moment.
    return AheadState{static_cast<std::int64_t>(ahead_.size()), aheadCursor_, aheadOffset_, outstandingAhead_,
                      issuedAhead_};
}

}  // namespace corvane
