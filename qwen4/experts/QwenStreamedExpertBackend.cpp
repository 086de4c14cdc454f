// Streaming routed-expert tiles through one pool.
#include "qwen4/experts/QwenStreamedExpertBackend.hpp"

#include <set>

#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/pool/PagedReadPlan.hpp"

namespace corvane {
namespace {

// One hold on a leased tile, given back to the pool when the last array over the tile goes.
struct TileHold {
    std::shared_ptr<SlotLease> lease;
    ~TileHold() {
        if (lease) lease->release();
    }
};

tensor::Dtype scaleDtype(TileScaleDType type) {
    switch (type) {
        case TileScaleDType::float16:
            return tensor::float16;
        case TileScaleDType::float32:
            return tensor::float32;
        default:
            return tensor::bfloat16;
    }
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
    return "";
}

std::optional<QwenStreamedExpertBackend::PrefetchScope> QwenStreamedExpertBackend::prefetchScopeFromRawValue(
    std::string_view raw) {
    for (const PrefetchScope scope : {PrefetchScope::none, PrefetchScope::projection, PrefetchScope::layer}) {
        if (rawValue(scope) == raw) return scope;
    }
    return std::nullopt;
}

QwenStreamedExpertBackend::QwenStreamedExpertBackend(QwenExpertContainers containers, QwenMoEConfig config,
                                                     Configuration configuration)
    : containers_(std::move(containers)), configuration_(std::move(configuration)), config_(std::move(config)) {
    configuration_.expertsPerDispatch = std::max<std::int64_t>(1, configuration_.expertsPerDispatch);
    const auto planReadAhead = checkedMultiply<std::int64_t>(3, configuration_.readAhead);
    const auto least = checkedAdd(planReadAhead, configuration_.expertsPerDispatch);
    if (!least) throw TinyK3Error::configuration("the expert pool's slot count leaves 64 bits");
    const std::int64_t slots = std::max(configuration_.cacheBudgetExperts, *least);
    (void)PagedReadPlan::validate(slots, *planReadAhead, configuration_.expertsPerDispatch);
    pool_ = BufferPool::create(BufferPoolConfiguration(slots, containers_.maximumTileBytes(),
                                                       std::max<std::int64_t>(systemPageSize(), 16384),
                                                       configuration_.cachePolicy, false));
    std::uint64_t next = 0;
    for (const auto& [key, entry] : containers_.entries()) sourceIDs_[key] = next++;
}

QwenStreamedExpertBackend::~QwenStreamedExpertBackend() { shutdown(); }

std::shared_ptr<TileReader> QwenStreamedExpertBackend::reader(const QwenExpertContainers::Entry& entry) {
    const std::string key = qwenExpertContainerKey(entry.layer, entry.projection);
    std::lock_guard guard(lock_);
    const auto found = readers_.find(key);
    if (found != readers_.end()) return found->second;
    TileReaderConfiguration readerConfiguration;
    readerConfiguration.queueDepth = configuration_.queueDepth;
    readerConfiguration.readAhead = configuration_.readAhead;
    readerConfiguration.noCache = configuration_.noCache;
    readerConfiguration.slotAcquireTimeout = configuration_.slotAcquireTimeout;
    auto opened = TileReader::openPath(entry.path, readerConfiguration, pool_);
    readers_.emplace(key, opened);
    return opened;
}

std::uint64_t QwenStreamedExpertBackend::sourceID(const QwenExpertContainers::Entry& entry) const {
    const auto found = sourceIDs_.find(qwenExpertContainerKey(entry.layer, entry.projection));
    return found == sourceIDs_.end() ? 0 : found->second;
}

void QwenStreamedExpertBackend::prefetch(std::int64_t layer, QwenExpertProjection projection, const QwenRouting& ids) {
    std::set<std::int64_t> distinct;
    for (const auto& row : ids) distinct.insert(row.begin(), row.end());
    const QwenExpertContainers::Entry& entry = containers_.entry(layer, projection);
    const std::uint64_t source = sourceID(entry);
    std::vector<RegionDescriptor> regions;
    for (const std::int64_t expert : distinct) regions.push_back(entry.tileRegion(expert, source));
    const auto tiles = reader(entry);
    std::erase_if(regions, [&](const RegionDescriptor& region) { return pool_->holdsCachedRegion(region.identity); });
    tiles->schedule(regions);
}

void QwenStreamedExpertBackend::prefetchLayer(std::int64_t layer, const QwenRouting& ids) {
    if (configuration_.prefetchScope != PrefetchScope::layer) return;
    for (const QwenExpertProjection projection : allQwenExpertProjections) prefetch(layer, projection, ids);
}

AffineWeights QwenStreamedExpertBackend::loadExpert(const QwenExpertContainers::Entry& entry, std::uint64_t source,
                                                    const std::shared_ptr<TileReader>& tiles, std::int64_t expert) {
    const RegionDescriptor region = entry.tileRegion(expert, source);
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    auto hold = std::make_shared<TileHold>();
    try {
        hold->lease = tiles->acquireRegion(region);
    } catch (...) {
        std::lock_guard guard(lock_);
        acquireWaitSeconds_ += MonotonicClock::secondsSince(start);
        throw;
    }
    {
        std::lock_guard guard(lock_);
        acquireWaitSeconds_ += MonotonicClock::secondsSince(start);
        ++expertReads_;
        const auto sum = checkedAdd(bytesRequested_, static_cast<std::uint64_t>(region.length));
        if (!sum) byteAccountingOverflowed_ = true;
        bytesRequested_ = sum.value_or(UINT64_MAX);
    }
    const std::span<std::byte> bytes = hold->lease->bytes();
    if (static_cast<std::int64_t>(bytes.size()) != entry.layout.tileStride) {
        throw TinyK3Error::configuration("the pool handed " + std::to_string(bytes.size()) + " bytes for a " +
                                         std::to_string(entry.layout.tileStride) + "-byte tile");
    }
    if (configuration_.verifyDigests) {
        TileDigestPolicy::verifyTile(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                     entry.layout, static_cast<std::int64_t>(region.identity.index));
        std::lock_guard guard(lock_);
        ++digestChecks_;
    }
    // Each array holds the lease: the slot goes back when the last array over it is released.
    const auto giveBack = [hold] {};
    std::byte* base = bytes.data();
    const auto& layout = entry.layout;
    return AffineWeights::makeArrays(base, base + layout.scaleOffsetInTile, base + *layout.biasOffsetInTile,
                                     scaleDtype(layout.geometry.scaleDType), 1, layout.geometry.rows,
                                     layout.geometry.cols, layout.geometry.groupSize, layout.geometry.bits, giveBack,
                                     giveBack, giveBack);
}

tensor::array QwenStreamedExpertBackend::gatherRoutedExperts(const tensor::array& x, std::int64_t layer,
                                                             QwenExpertProjection projection, const QwenRouting& ids) {
    const QwenExpertContainers::Entry& entry = containers_.entry(layer, projection);
    const auto tiles = reader(entry);
    const std::uint64_t source = sourceID(entry);
    if (configuration_.prefetchScope == PrefetchScope::projection) prefetch(layer, projection, ids);
    // The experts of the dispatch in hand; dropped after the dispatch, and on any failure with the
    // gather's frame, so no lease outlives the arrays over it.
    std::map<std::int64_t, AffineWeights> held;
    return QwenRoutedGather::gather(
        x, ids, entry.outFeatures, configuration_.expertsPerDispatch, &phases_,
        [&](std::int64_t expert) {
            AffineWeights weights = loadExpert(entry, source, tiles, expert);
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

std::vector<TileReaderStatistics> QwenStreamedExpertBackend::readerStatistics() const {
    std::lock_guard guard(lock_);
    std::vector<TileReaderStatistics> out;
    for (const auto& [key, tiles] : readers_) out.push_back(tiles->statistics());
    return out;
}

void QwenStreamedExpertBackend::shutdown() {
    std::map<std::string, std::shared_ptr<TileReader>> readers;
    {
        std::lock_guard guard(lock_);
        readers.swap(readers_);
    }
    for (auto& [key, tiles] : readers) tiles->close();
    if (pool_) pool_->dropCachedSlots();
}

}  // namespace corvane
