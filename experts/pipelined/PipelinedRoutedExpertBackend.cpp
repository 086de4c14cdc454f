#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "experts/backend/CanonicalMXFP4.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "experts/step/LandedReadGroups.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/tensor.hpp"

namespace corvane {

namespace {

// The order a routed-expert block uses its projections in: gate, up, then down.
std::int64_t useOrder(ExpertProjection projection) {
    switch (projection) {
        case ExpertProjection::w1:
            return 0;
        case ExpertProjection::w3:
            return 1;
        case ExpertProjection::w2:
            return 2;
    }
    return 3;
}

// Records a projection's whole time on every way out.
class PipelinedProjectionTimer {
public:
    explicit PipelinedProjectionTimer(RoutedExpertPhaseObserver* observer)
        : observer_(observer), start_(MonotonicClock::nowNanoseconds()) {}
    ~PipelinedProjectionTimer() {
        if (observer_ != nullptr) observer_->recordExpertPhase(MonotonicClock::nowNanoseconds() - start_);
    }
    PipelinedProjectionTimer(const PipelinedProjectionTimer&) = delete;
    PipelinedProjectionTimer& operator=(const PipelinedProjectionTimer&) = delete;

private:
    RoutedExpertPhaseObserver* observer_;
    std::uint64_t start_;
};

}  // namespace

PipelinedRoutedExpertBackend::PipelinedRoutedExpertBackend(
    std::shared_ptr<ReadPipeline> pipeline, std::vector<std::shared_ptr<const RoutedExpertContainers>> containers,
    Configuration configuration, std::shared_ptr<RoutedExpertPhaseObserver> phaseObserver)
    : pipeline_(std::move(pipeline)),
      configuration_(std::move(configuration)),
      phaseObserver_(std::move(phaseObserver)) {
    if (!pipeline_) throw TinyK3Error::configuration("a pipelined expert backend needs a read pipeline");
    if (containers.empty()) throw TinyK3Error::configuration("a pipelined expert backend needs containers");
    for (const auto& set : containers) {
        if (!set) throw TinyK3Error::configuration("a pipelined expert backend needs containers");
        requireCanonicalMXFP4(*set);
        for (const auto& [key, entry] : set->entries()) {
            widestTile_ = std::max(widestTile_, entry.layout().tileStride);
            const auto found = containers_.find(entry.layer());
            if (found != containers_.end() && found->second != set) {
                throw TinyK3Error::configuration("layer " + std::to_string(entry.layer()) +
                                                 " has two expert container sets");
            }
            containers_.emplace(entry.layer(), set);
        }
    }
    if (widestTile_ < 1) throw TinyK3Error::configuration("expert containers describe a zero-byte tile");
}

PipelinedRoutedExpertBackend::~PipelinedRoutedExpertBackend() { dropAll(); }

const RoutedExpertContainers& PipelinedRoutedExpertBackend::containers(std::int64_t layer) const {
    const auto found = containers_.find(layer);
    if (found == containers_.end()) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " has no expert containers here");
    }
    return *found->second;
}

std::int64_t PipelinedRoutedExpertBackend::priorityOf(std::int64_t layer, ExpertProjection projection) const {
    if (configuration_.priority) return configuration_.priority(layer, projection);
    return layer * 4 + useOrder(projection);
}

void PipelinedRoutedExpertBackend::checkUsable() const {
    const std::lock_guard lock(lock_);
    if (cancellationReason_) throw ReadPipelineError::cancelled(*cancellationReason_);
}

ReadFileId PipelinedRoutedExpertBackend::fileOf(const RoutedExpertContainers::Entry& entry) {
    if (configuration_.fileOf) return configuration_.fileOf(entry);
    return files_.file(*pipeline_, entry.path(), [&entry] { return entry.fileAccess().open(entry.path()); });
}

void PipelinedRoutedExpertBackend::submit(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                          const ExpertSelection& selection, bool ahead) {
    checkUsable();
    // The projections go in the order they are used, whatever order they are named in.
    std::vector<ExpertProjection> ordered = projections;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](ExpertProjection a, ExpertProjection b) { return useOrder(a) < useOrder(b); });
    const RoutedExpertContainers& set = containers(layer);
    for (const ExpertProjection projection : ordered) {
        const RoutedExpertContainers::Entry& entry = set.container(layer, projection);
        const TileSchedule schedule = scheduleTiles(entry, selection);
        const ReadFileId file = fileOf(entry);
        const Key key{layer, static_cast<int>(projection)};
        std::vector<ReadRequest> requests;
        std::vector<std::int64_t> tiles;
        std::vector<ReadTicket> becomeNeeded;
        {
            const std::lock_guard lock(lock_);
            const auto& held = held_[key];
            for (const std::int64_t tile : schedule.tiles) {
                if (const auto found = held.find(tile); found != held.end()) {
                    if (!ahead) becomeNeeded.push_back(found->second);
                    continue;
                }
                requests.push_back(ReadRequest{file, entry.layout().tileOffset(tile),
                                               static_cast<std::uint64_t>(entry.layout().tileStride),
                                               priorityOf(layer, projection), ReadKind::expert, ahead});
                tiles.push_back(tile);
            }
        }
        if (!becomeNeeded.empty()) pipeline_->reprioritize(becomeNeeded, priorityOf(layer, projection));
        if (requests.empty()) continue;
        std::vector<ReadTicket> tickets = pipeline_->submit(requests);
        const std::lock_guard lock(lock_);
        auto& held = held_[key];
        for (std::size_t i = 0; i < tickets.size(); ++i) held.emplace(tiles[i], std::move(tickets[i]));
        counts_.tileReads += static_cast<std::int64_t>(tickets.size());
        if (ahead) counts_.aheadTileReads += static_cast<std::int64_t>(tickets.size());
    }
}

void PipelinedRoutedExpertBackend::prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                            const ExpertSelection& selection) {
    submit(layer, projections, selection, false);
}

void PipelinedRoutedExpertBackend::readAhead(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                             const ExpertSelection& selection) {
    submit(layer, projections, selection, true);
}

std::vector<ReadTicket> PipelinedRoutedExpertBackend::takeHeld(std::int64_t layer, ExpertProjection projection,
                                                               const std::vector<std::int64_t>& tiles) {
    std::vector<ReadTicket> tickets;
    tickets.reserve(tiles.size());
    const std::lock_guard lock(lock_);
    ++counts_.gathers;
    auto& held = held_[{layer, static_cast<int>(projection)}];
    for (const std::int64_t tile : tiles) {
        const auto found = held.find(tile);
        if (found == held.end()) throw TinyK3Error::configuration("an expert tile read went missing");
        tickets.push_back(std::move(found->second));
        held.erase(found);
    }
    return tickets;
}

ExpertTileFormat PipelinedRoutedExpertBackend::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    const RoutedExpertContainers::Entry& entry = containers(layer).container(layer, projection);
    ExpertTileFormat format;
    format.mode = tensor::QuantizationMode::mxfp4;
    format.bits = 4;
    format.groupSize = 32;
    format.rowsPerTile = entry.rowsPerExpert();
    format.tilesPerExpert = 1;
    format.inFeatures = entry.inFeatures();
    return format;
}

void PipelinedRoutedExpertBackend::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                                 const std::vector<std::int64_t>& experts) {
    if (experts.empty()) return;
    submit(layer, projections, ExpertSelection{experts}, false);
}

void PipelinedRoutedExpertBackend::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                      const std::vector<std::int64_t>& experts,
                                                      const std::function<void(std::span<const LandedTile>)>& compute) {
    const PipelinedProjectionTimer timer(phaseObserver_.get());
    const RoutedExpertContainers::Entry& entry = containers(layer).container(layer, projection);
    if (experts.empty()) return;
    // One token choosing every expert of the request: position p is the request's expert p.
    const ExpertSelection selection{experts};
    const TileSchedule schedule = scheduleTiles(entry, selection);
    submit(layer, {projection}, selection, false);
    std::vector<ReadTicket> tickets = takeHeld(layer, projection, schedule.tiles);
    const auto perDispatch = static_cast<std::size_t>(std::max<std::int64_t>(1, configuration_.tilesPerDispatch));
    const std::size_t leastGroup = std::min(perDispatch, leastLandedGroup(tickets, pipeline_->configuration()));
    // The layer's other projections, read for it already, queue behind these reads.
    ReadsBehind behind = ReadsBehind::none;
    {
        const std::lock_guard lock(lock_);
        for (auto other = held_.lower_bound({layer, 0}); other != held_.end() && other->first.first == layer; ++other) {
            if (!other->second.empty()) behind = ReadsBehind::queued;
        }
    }
    // The set is the only holder: each read's room goes back once its group's products ran.
    ReadCompletions landed(std::move(tickets));
    // Canonical MXFP4 (checked at construction): an expert's codes are rows x inFeatures / 2 bytes
    // and its scales rows x inFeatures / 32, the tile's experts one after another in each part.
    const std::size_t codeBytes = static_cast<std::size_t>(entry.rowsPerExpert() * (entry.inFeatures() / 2));
    const std::size_t scaleBytes = static_cast<std::size_t>(entry.rowsPerExpert() * (entry.inFeatures() / 32));
    const auto scaleOffset = static_cast<std::size_t>(entry.layout().scaleOffsetInTile);
    std::vector<LandedTile> group;
    forEachLandedReadGroup(
        *pipeline_, landed, leastGroup,
        [this](std::uint64_t waited) {
            if (phaseObserver_) phaseObserver_->recordIOWait(waited);
        },
        [&](std::span<const std::size_t> ready) {
            checkUsable();
            for (std::size_t first = 0; first < ready.size(); first += perDispatch) {
                const std::size_t end = std::min(ready.size(), first + perDispatch);
                group.clear();
                std::uint64_t bytes = 0;
                for (std::size_t r = first; r < end; ++r) {
                    const std::size_t slot = ready[r];
                    const std::byte* tile = landed.ticket(slot).bytes().data();
                    for (std::size_t p = 0; p < experts.size(); ++p) {
                        if (!schedule.masks[slot][p]) continue;
                        const auto local = static_cast<std::size_t>(schedule.localIndices[slot][p]);
                        group.push_back(
                            {p, 0, reinterpret_cast<const std::uint32_t*>(tile + local * codeBytes),
                             reinterpret_cast<const std::uint8_t*>(tile + scaleOffset + local * scaleBytes)});
                    }
                    bytes += landed.ticket(slot).request().length;
                }
                const std::uint64_t computeStart = MonotonicClock::nowNanoseconds();
                if (!group.empty()) compute(group);
                if (phaseObserver_) {
                    phaseObserver_->recordGatherCompute(MonotonicClock::nowNanoseconds() - computeStart);
                    phaseObserver_->recordGatherEvaluation();
                }
                // The group's bytes go back now that its products are done.
                for (std::size_t r = first; r < end; ++r) landed.release(ready[r]);
                if (configuration_.landedTileBytes) configuration_.landedTileBytes(bytes);
                const std::lock_guard lock(lock_);
                counts_.tilesComputed += static_cast<std::int64_t>(end - first);
                ++counts_.dispatches;
            }
        },
        "the expert products failed", behind);
}

void PipelinedRoutedExpertBackend::dropLayer(std::int64_t layer) {
    std::vector<ReadTicket> dropped;
    {
        const std::lock_guard lock(lock_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->first.first != layer) {
                ++it;
                continue;
            }
            for (auto& [tile, ticket] : it->second) dropped.push_back(std::move(ticket));
            it = held_.erase(it);
        }
    }
    // Released outside the lock: the last copy of a ticket gives its room back.
    dropped.clear();
}

void PipelinedRoutedExpertBackend::dropAll() {
    std::map<Key, std::map<std::int64_t, ReadTicket>> dropped;
    {
        const std::lock_guard lock(lock_);
        dropped.swap(held_);
    }
}

void PipelinedRoutedExpertBackend::cancel(const std::string& reason) {
    std::vector<ReadTicket> held;
    {
        const std::lock_guard lock(lock_);
        if (!cancellationReason_) cancellationReason_ = reason;
        for (const auto& [key, tiles] : held_) {
            for (const auto& [tile, ticket] : tiles) held.push_back(ticket);
        }
    }
    if (!held.empty()) pipeline_->cancel(held, reason);
}

std::optional<std::string> PipelinedRoutedExpertBackend::cancellationReason() const {
    const std::lock_guard lock(lock_);
    return cancellationReason_;
}

PipelinedRoutedExpertBackend::Counts PipelinedRoutedExpertBackend::counts() const {
    const std::lock_guard lock(lock_);
    return counts_;
}

std::int64_t PipelinedRoutedExpertBackend::heldTileCount() const {
    const std::lock_guard lock(lock_);
    std::int64_t count = 0;
    for (const auto& [key, tiles] : held_) count += static_cast<std::int64_t>(tiles.size());
    return count;
}

}  // namespace corvane
