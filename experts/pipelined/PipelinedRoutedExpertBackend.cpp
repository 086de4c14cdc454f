#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "experts/backend/CanonicalMXFP4.hpp"
#include "experts/gather/ExpertGather.hpp"
#include "experts/gather/TileSchedule.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

constexpr std::size_t tileCopyAlignment = 64;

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

// The weights of one landed tile: over the read's bytes (each array keeps a copy of the ticket),
// or over a copy of them.
ExpertTile landedTileWeights(const ReadTicket& ticket, const RoutedExpertContainers::Entry& entry, bool copy) {
    const auto& layout = entry.layout();
    const std::span<std::byte> bytes = ticket.bytes();
    const auto scaleOffset = static_cast<std::size_t>(layout.scaleOffsetInTile);
    if (!copy) {
        return MXFP4Weights::makeArrays(
            bytes.data(), bytes.data() + scaleOffset, entry.expertsPerTile(), entry.rowsPerExpert(), entry.inFeatures(),
            [ticket] {}, [ticket] {});
    }
    const auto packedBytes = static_cast<std::size_t>(layout.geometry.packedBytesPerTile());
    const auto scaleBytes = static_cast<std::size_t>(layout.geometry.scaleBytesPerTile());
    const std::size_t copyBytes = packedBytes + scaleBytes;
    void* memory = std::aligned_alloc(tileCopyAlignment,
                                      (copyBytes + tileCopyAlignment - 1) / tileCopyAlignment * tileCopyAlignment);
    if (memory == nullptr) throw TinyK3Error::configuration("cannot allocate a copy of an expert tile");
    auto* target = static_cast<std::byte*>(memory);
    std::memcpy(target, bytes.data(), packedBytes);
    std::memcpy(target + packedBytes, bytes.data() + scaleOffset, scaleBytes);
    // Both arrays share the copy; it is freed with the second of them.
    auto remaining = std::make_shared<std::atomic<int>>(2);
    const ReleaseCallback release = [memory, remaining] {
        if (remaining->fetch_sub(1) == 1) std::free(memory);
    };
    return MXFP4Weights::makeArrays(target, target + packedBytes, entry.expertsPerTile(), entry.rowsPerExpert(),
                                    entry.inFeatures(), release, release);
}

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
    {
        const std::lock_guard lock(lock_);
        if (const auto found = files_.find(entry.path()); found != files_.end()) return found->second;
    }
    // Opened outside the lock: the file access may take its time (a rooted opener checks identity).
    const ReadFileId file = pipeline_->openFile(entry.fileAccess().open(entry.path()), entry.path());
    const std::lock_guard lock(lock_);
    // A file registered twice by a race stays registered twice; both ids read the same bytes.
    return files_.emplace(entry.path(), file).first->second;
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

tensor::array PipelinedRoutedExpertBackend::runProjection(const tensor::array& input, std::int64_t layer,
                                                          ExpertProjection projection,
                                                          const ExpertSelection& selection) {
    const PipelinedProjectionTimer timer(phaseObserver_.get());
    const RoutedExpertContainers::Entry& entry = containers(layer).container(layer, projection);
    ExpertGatherGroups gather(input, entry, selection);
    const TileSchedule& schedule = gather.schedule();
    if (!schedule.tiles.empty()) submit(layer, {projection}, selection, false);
    std::vector<ReadTicket> tickets;
    tickets.reserve(schedule.tiles.size());
    {
        const std::lock_guard lock(lock_);
        ++counts_.gathers;
        auto& held = held_[{layer, static_cast<int>(projection)}];
        for (const std::int64_t tile : schedule.tiles) {
            const auto found = held.find(tile);
            if (found == held.end()) throw TinyK3Error::configuration("an expert tile read went missing");
            tickets.push_back(std::move(found->second));
            held.erase(found);
        }
    }
    if (tickets.empty()) return gather.finish(nullptr, false);
    GatherEvaluationCallback onEvaluation;
    if (phaseObserver_) {
        onEvaluation = [observer = phaseObserver_.get()](std::uint64_t nanoseconds) {
            observer->recordGatherCompute(nanoseconds);
            observer->recordGatherEvaluation();
        };
    }
    const auto perDispatch = static_cast<std::size_t>(std::max<std::int64_t>(1, configuration_.tilesPerDispatch));
    ReadCompletions landed(std::move(tickets));
    while (!landed.done()) {
        const std::uint64_t waitStart = MonotonicClock::nowNanoseconds();
        std::vector<std::size_t> ready;
        try {
            ready = landed.next();
        } catch (...) {
            if (phaseObserver_) phaseObserver_->recordIOWait(MonotonicClock::nowNanoseconds() - waitStart);
            throw;
        }
        if (phaseObserver_) phaseObserver_->recordIOWait(MonotonicClock::nowNanoseconds() - waitStart);
        checkUsable();
        for (std::size_t first = 0; first < ready.size(); first += perDispatch) {
            const std::size_t end = std::min(ready.size(), first + perDispatch);
            std::vector<std::size_t> slots(ready.begin() + static_cast<std::ptrdiff_t>(first),
                                           ready.begin() + static_cast<std::ptrdiff_t>(end));
            std::vector<ExpertTile> tiles;
            tiles.reserve(slots.size());
            std::uint64_t bytes = 0;
            for (const std::size_t slot : slots) {
                tiles.push_back(landedTileWeights(landed.ticket(slot), entry, configuration_.copyTiles));
                bytes += landed.ticket(slot).request().length;
                // The weights hold the read now; the set lets go of its copy.
                landed.release(slot);
            }
            gather.add(slots, tiles, true, onEvaluation);
            tiles.clear();
            if (configuration_.landedTileBytes) configuration_.landedTileBytes(bytes);
            const std::lock_guard lock(lock_);
            counts_.tilesComputed += static_cast<std::int64_t>(slots.size());
            ++counts_.dispatches;
        }
    }
    return gather.finish(onEvaluation, false);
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
