// Streaming routed-expert tiles through one read pipeline.
#include "qwen4/experts/QwenStreamedExpertBackend.hpp"

#include <algorithm>
#include <set>

#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {
namespace {

// Serves routed gathers from tiles read on demand. gatherRoutedExperts gives the shared gather a
// load callback that runs loadExpert: it takes a ticket from ticketFor, waits for the bytes, may
// check their digest, offers the tile to keep and wraps the bytes as weights. Prefetching puts
// tickets into ahead_ early, and a later load takes them out. The tile maps, file ids and counters
// share lock_, which is not held while a file is opened or a read is waited for. The constructor
// sizes the read arena once, so the budgets have to be settled before the first read.
tensor::Dtype streamedScaleDtype(TileScaleDType type) {
    switch (type) {
        case TileScaleDType::float16:
            return tensor::float16;
        case TileScaleDType::float32:
            return tensor::float32;
        // Any type other than the two above is read as bfloat16, so a new scale type needs its own
        // case here.
        default:
            return tensor::bfloat16;
    }
}

// Feeds both the arena arithmetic and the pipeline's granuleBytes, so the two change together.
constexpr std::int64_t streamedGranuleBytes = 16384;

// One tile read in arena bytes: whole granules, and up to two more where a direct read is widened.
std::optional<std::int64_t> tileArenaBytes(std::int64_t tileBytes) {
    // Dividing and adding one covers a partly filled last granule. A 20000-byte tile gives 1 + 1 +
    // 2 = 4 granules, or 65536 bytes; a 16384-byte tile also gives 4.
    const auto granules = checkedAdd<std::int64_t>(tileBytes / streamedGranuleBytes + 1, 2);
    return granules ? checkedMultiply<std::int64_t>(*granules, streamedGranuleBytes) : std::nullopt;
}

}  // namespace

std::string_view QwenStreamedExpertBackend::rawValue(PrefetchScope scope) {
    switch (scope) {
        case PrefetchScope::none:
            return "none";
        case PrefetchScope::projection:
            return "projection";
        case PrefetchScope::layer:
            return "layer";
    }
    // Reached only for a value that is none of the enumerators.
    return "";
}

std::optional<QwenStreamedExpertBackend::PrefetchScope> QwenStreamedExpertBackend::prefetchScopeFromRawValue(
    std::string_view raw) {
    // Going through rawValue keeps the spellings in one place, and the match is exact, case
    // included. A new scope has to be added to this list as well as to the switch.
    for (const PrefetchScope scope : {PrefetchScope::none, PrefetchScope::projection, PrefetchScope::layer}) {
        if (rawValue(scope) == raw) return scope;
    }
    return std::nullopt;
}

QwenStreamedExpertBackend::QwenStreamedExpertBackend(QwenExpertContainers containers, QwenMoEConfig config,
                                                     Configuration configuration)
    : containers_(std::move(containers)), configuration_(std::move(configuration)), config_(std::move(config)) {
    // The clamped counts are written back because later code relies on them: with a negative cache
    // budget the eviction loop in keep would go on after its list was empty.
    configuration_.expertsPerDispatch = std::max<std::int64_t>(1, configuration_.expertsPerDispatch);
    configuration_.cacheBudgetExperts = std::max<std::int64_t>(0, configuration_.cacheBudgetExperts);
    // The arena: a dispatch's tiles, the kept ones and the read-ahead term's.
    const auto tile = tileArenaBytes(std::max<std::int64_t>(1, containers_.maximumTileBytes()));
    // Three tiles per read-ahead expert, one for each projection. With readAhead 1,
    // expertsPerDispatch 2 and a budget of 4, the arena gets 3 + 6 = 9 tiles' worth of bytes.
    const auto aheadTiles = checkedMultiply<std::int64_t>(3, std::max<std::int64_t>(0, configuration_.readAhead));
    const auto heldTiles =
        checkedAdd<std::int64_t>(configuration_.expertsPerDispatch, configuration_.cacheBudgetExperts);
    // An overflow leaves an empty optional that carries through the remaining steps, so the one
    // check on arenaBytes covers them all and makes the dereferences after it valid.
    const auto aheadBytes = tile && aheadTiles ? checkedMultiply(*tile, *aheadTiles) : std::nullopt;
    const auto heldBytes = tile && heldTiles ? checkedMultiply(*tile, *heldTiles) : std::nullopt;
    const auto arenaBytes = aheadBytes && heldBytes ? checkedAdd(*aheadBytes, *heldBytes) : std::nullopt;
    if (!arenaBytes) throw TinyK3Error::configuration("the expert backend's read arena leaves 64 bits");
    ReadPipelineConfiguration pipeline;
    pipeline.arenaBytes = *arenaBytes;
    // The read-ahead term is a share of arenaBytes, not an addition to it.
    pipeline.readAheadBytes = *aheadBytes;
    pipeline.granuleBytes = streamedGranuleBytes;
    // This clamp goes to the pipeline alone; configuration() still returns the depth that was
    // asked for.
    pipeline.queueDepth =
        std::clamp<std::int64_t>(configuration_.queueDepth, 1, ReadPipelineConfiguration::maximumQueueDepth);
    pipeline.noCache = configuration_.noCache;
    // The test is on the optional, not on its value, so a timeout of 0.0 counts as set.
    if (configuration_.slotAcquireTimeout) pipeline.waitTimeoutSeconds = configuration_.slotAcquireTimeout;
    pipeline_ = std::make_shared<ReadPipeline>(pipeline, configuration_.device ? configuration_.device() : nullptr);
    std::uint64_t next = 0;
    // keep compares these numbers with the source part of the pinned identities, so a pinned set
    // has to use the same numbering, which follows the iteration order of entries().
    for (const auto& [key, entry] : containers_.entries()) sourceIDs_[key] = next++;
}

// Runs even after an explicit shutdown, so the pipeline has to accept a second shutdown call.
QwenStreamedExpertBackend::~QwenStreamedExpertBackend() { shutdown(); }

ReadFileId QwenStreamedExpertBackend::fileOf(const QwenExpertContainers::Entry& entry) {
    const std::string key = qwenExpertContainerKey(entry.layer, entry.projection);
    {
        std::lock_guard guard(lock_);
        const auto found = files_.find(key);
        if (found != files_.end()) return found->second;
    }
    // Opened without the lock so that other lookups need not wait for the file system. If two
    // threads open the same path, emplace leaves the first id in place and both callers return
    // that one.
    const ReadFileId file = pipeline_->openPath(entry.path);
    std::lock_guard guard(lock_);
    return files_.emplace(key, file).first->second;
}

void QwenStreamedExpertBackend::prefetch(std::int64_t layer, QwenExpertProjection projection, const QwenRouting& ids) {
    // An expert routed from several slots is asked for once: {{3, 1}, {1, 0}, {2, 3}} gives four
    // tickets, not six.
    std::set<std::int64_t> distinct;
    for (const auto& row : ids) distinct.insert(row.begin(), row.end());
    const QwenExpertContainers::Entry& entry = containers_.entry(layer, projection);
    for (const std::int64_t expert : distinct) (void)ticketFor(entry, expert, true);
}

void QwenStreamedExpertBackend::prefetchLayer(std::int64_t layer, const QwenRouting& ids) {
    if (configuration_.prefetchScope != PrefetchScope::layer) return;
    // These tickets stay in ahead_ until their own projection is gathered or the backend shuts
    // down.
    for (const QwenExpertProjection projection : allQwenExpertProjections) prefetch(layer, projection, ids);
}

// Looks among the kept tiles, then among the read-ahead ones, and submits a read only when neither
// has the tile. A prefetch leaves the read-ahead ticket in the map; a load takes it out and
// becomes its holder.
ReadTicket QwenStreamedExpertBackend::ticketFor(const QwenExpertContainers::Entry& entry, std::int64_t expert,
                                                bool ahead) {
    const Key key{entry.layer, static_cast<int>(entry.projection), expert};
    {
        std::lock_guard guard(lock_);
        if (const auto kept = kept_.find(key); kept != kept_.end()) {
            // Moving the key to the back makes this tile the last to be evicted; a prefetch
            // refreshes it too.
            keptOrder_.remove(key);
            keptOrder_.push_back(key);
            return kept->second;
        }
        if (const auto found = ahead_.find(key); found != ahead_.end()) {
            if (ahead) return found->second;
            ReadTicket ticket = std::move(found->second);
            ahead_.erase(found);
            return ticket;
        }
    }
    const RegionDescriptor region = entry.tileRegion(expert, 0);
    // Submitted without lock_, because fileOf locks the same non-recursive mutex and would
    // deadlock.
    ReadTicket ticket = pipeline_->submit(ReadRequest{
        fileOf(entry), region.offset, static_cast<std::uint64_t>(region.length), 0, ReadKind::expert, ahead});
    if (ahead) {
        std::lock_guard guard(lock_);
        ahead_.emplace(key, ticket);
    }
    return ticket;
}

void QwenStreamedExpertBackend::keep(const Key& key, const ReadTicket& ticket, std::uint64_t source,
                                     std::uint64_t tile) {
    const CachePolicy::Case& policy = configuration_.cachePolicy.value();
    // Policies other than None and PinnedHotSet fall through to the recency list below.
    if (std::holds_alternative<CachePolicy::None>(policy) || configuration_.cacheBudgetExperts == 0) return;
    if (const auto* pinned = std::get_if<CachePolicy::PinnedHotSet>(&policy)) {
        const RegionIdentity identity{source, tile};
        // The binary search needs the pinned identities in sorted order. Pinned tiles are still
        // subject to the budget.
        if (!std::binary_search(pinned->identities.begin(), pinned->identities.end(), identity)) return;
    }
    std::lock_guard guard(lock_);
    // ticketFor has already refreshed a kept tile. Adding its key again would put it in the list
    // twice and break the one-to-one match between keptOrder_ and kept_.
    if (kept_.contains(key)) return;
    kept_.emplace(key, ticket);
    keptOrder_.push_back(key);
    // With a budget of 4, a fifth tile pushes out the front key. Only the map's ticket goes;
    // arrays still over that tile hold their own.
    while (static_cast<std::int64_t>(kept_.size()) > configuration_.cacheBudgetExperts) {
        kept_.erase(keptOrder_.front());
        keptOrder_.pop_front();
    }
}

AffineWeights QwenStreamedExpertBackend::loadExpert(const QwenExpertContainers::Entry& entry, std::int64_t expert) {
    // The clock starts before ticketFor, so opening the file and submitting the read count as
    // waiting.
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const RegionDescriptor region = entry.tileRegion(expert, 0);
    std::span<std::byte> bytes;
    ReadTicket ticket;
    try {
        ticket = ticketFor(entry, expert, false);
        bytes = ticket.wait();
    } catch (...) {
        // A failed wait is added to the total as well, before the error passes on.
        std::lock_guard guard(lock_);
        acquireWaitSeconds_ += MonotonicClock::secondsSince(start);
        throw;
    }
    {
        std::lock_guard guard(lock_);
        acquireWaitSeconds_ += MonotonicClock::secondsSince(start);
        // Counts loads, not device reads: a tile served from kept_ or ahead_ raises this and
        // bytesRequested_ too.
        ++expertReads_;
        const auto sum = checkedAdd(bytesRequested_, static_cast<std::uint64_t>(region.length));
        if (!sum) byteAccountingOverflowed_ = true;
        // Saturates instead of wrapping, and the flag stays set from then on.
        bytesRequested_ = sum.value_or(UINT64_MAX);
    }
    // Has to precede the wrapping below, which computes pointers from offsets within a full
    // stride.
    if (static_cast<std::int64_t>(bytes.size()) != entry.layout.tileStride) {
        throw TinyK3Error::configuration("the pipeline handed " + std::to_string(bytes.size()) + " bytes for a " +
                                         std::to_string(entry.layout.tileStride) + "-byte tile");
    }
    // Verified before keep, so a tile that throws here is not cached. The digest is chosen by the
    // tile's index in the container, since the stored order need not follow expert ids.
    if (configuration_.verifyDigests) {
        TileDigestPolicy::verifyTile(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                     entry.layout, static_cast<std::int64_t>(region.identity.index));
        std::lock_guard guard(lock_);
        ++digestChecks_;
    }
    const auto source = sourceIDs_.find(qwenExpertContainerKey(entry.layer, entry.projection));
    keep(Key{entry.layer, static_cast<int>(entry.projection), expert}, ticket,
         source == sourceIDs_.end() ? 0 : source->second, region.identity.index);
    // Each array holds the read: its buffer goes back when the last array over it is released.
    const auto giveBack = [hold = ticket]() mutable { hold.reset(); };
    std::byte* base = bytes.data();
    const auto& layout = entry.layout;
    // Wraps the tile as a stack of one expert. biasOffsetInTile must be set, and the offsets count
    // from the tile's start.
    return AffineWeights::makeArrays(base, base + layout.scaleOffsetInTile, base + *layout.biasOffsetInTile,
                                     streamedScaleDtype(layout.geometry.scaleDType), 1, layout.geometry.rows,
                                     layout.geometry.cols, layout.geometry.groupSize, layout.geometry.bits, giveBack,
                                     giveBack, giveBack);
}

tensor::array QwenStreamedExpertBackend::gatherRoutedExperts(const tensor::array& x, std::int64_t layer,
                                                             QwenExpertProjection projection, const QwenRouting& ids) {
    const QwenExpertContainers::Entry& entry = containers_.entry(layer, projection);
    if (configuration_.prefetchScope == PrefetchScope::projection) prefetch(layer, projection, ids);
    // What was asked for ahead of this projection and not taken goes with the gather.
    struct DropAhead {
        QwenStreamedExpertBackend& backend;
        std::int64_t layer;
        int projection;
        // Runs on a throw as well as on return. It matches layer and projection, so tickets a
        // layer prefetch made for other projections survive.
        ~DropAhead() {
            std::lock_guard guard(backend.lock_);
            std::erase_if(backend.ahead_, [&](const auto& item) {
                return std::get<0>(item.first) == layer && std::get<1>(item.first) == projection;
            });
        }
    } dropAhead{*this, layer, static_cast<int>(projection)};
    // The experts of the dispatch in hand; dropped after the dispatch, and on any failure with the
    // gather's frame, so no read outlives the arrays over it.
    std::map<std::int64_t, AffineWeights> held;
    return QwenRoutedGather::gather(
        x, ids, entry.outFeatures, configuration_.expertsPerDispatch, &phases_,
        [&](std::int64_t expert) {
            AffineWeights weights = loadExpert(entry, expert);
            // The copy in held keeps the tile's buffer in use until the gather calls release for
            // this expert.
            held.insert_or_assign(expert, weights);
            return weights;
        },
        [&](std::int64_t expert) { held.erase(expert); });
}

std::uint64_t QwenStreamedExpertBackend::bytesRequested() const {
    std::lock_guard guard(lock_);
    return bytesRequested_;
}
bool QwenStreamedExpertBackend::byteAccountingOverflowed() const {
    std::lock_guard guard(lock_);
    return byteAccountingOverflowed_;
}
std::int64_t QwenStreamedExpertBackend::expertReads() const {
    std::lock_guard guard(lock_);
    return expertReads_;
}
std::int64_t QwenStreamedExpertBackend::digestChecks() const {
    std::lock_guard guard(lock_);
    return digestChecks_;
}
double QwenStreamedExpertBackend::acquireWaitSeconds() const {
    std::lock_guard guard(lock_);
    return acquireWaitSeconds_;
}
std::size_t QwenStreamedExpertBackend::keptTiles() const {
    std::lock_guard guard(lock_);
    return kept_.size();
}

void QwenStreamedExpertBackend::shutdown() {
    // The tickets are swapped into locals so that they are destroyed outside lock_.
    std::map<Key, ReadTicket> ahead;
    std::map<Key, ReadTicket> kept;
    {
        std::lock_guard guard(lock_);
        ahead.swap(ahead_);
        kept.swap(kept_);
        keptOrder_.clear();
    }
    ahead.clear();
    kept.clear();
    // pipeline_ is shut down but not reset, so readCounters() can still be called afterwards.
    if (pipeline_) pipeline_->shutdown("the expert backend shut down");
}

}  // namespace corvane
