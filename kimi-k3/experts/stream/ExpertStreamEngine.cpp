/*
 * Sizes and builds the pools and reader caches for streaming experts, then runs tokens of a
 * routing trace through the layers while timing them in windows. The constructor does the checking
 * and sizing: slot sizes come from the largest read unit, slot counts from the read-ahead and
 * evaluation needs, and pins from what is left over. Expert and deterministic reads keep separate
 * pools, reader caches and route ledgers, so neither takes slots from the other. A run reads its
 * byte counts from the reader caches, which keep counting over the engine's life, and so works
 * with differences. Shutdown retires the readers before it drops the pools' cached slots.
 */
#include "kimi-k3/experts/stream/ExpertStreamEngine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "experts/common/StickyByteCounters.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/ThermalState.hpp"
#include "storage/pool/PagedReadPlan.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {
namespace {

using std::to_string;

constexpr std::uint64_t engineMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t engineMaxI64 = std::numeric_limits<std::int64_t>::max();

// A multiple of the page size is not computed; the larger value wins, so 4096-byte pages give
// 16384 and 65536-byte pages give 65536.
std::int64_t slotAlignment() { return std::max<std::int64_t>(systemPageSize(), 16384); }

// Turns an overflowed size into a configuration error that names the quantity, so no wrapped
// number reaches the pool sizes.
std::int64_t checked(std::optional<std::int64_t> value, const std::string& what) {
    if (!value) throw TinyK3Error::configuration(what + " cannot be counted in 64 bits");
    return *value;
}

// The bytes one read brings in from one container, and so the least a slot must hold. A stride of
// 4096 with 3 tiles per expert gives 4096 per tile or 12288 per expert.
std::int64_t readUnit(const FlagshipLayerStreams::ExpertContainer& container, FetchGranularity granularity) {
    if (granularity == FetchGranularity::perTile) return container.layout.tileStride;
    return checked(checkedMultiply(container.layout.tileStride, container.tilesPerExpert), "an expert read unit");
}

// tileStride x tilesPerExpert over the layer's w1, w2 and w3 containers.
std::int64_t expertBytes(const FlagshipLayerStreams& layer) {
    std::optional<std::int64_t> sum = 0;
    for (const auto& [projection, container] : layer.containers) {
        // Asks for whole experts whatever the configured granularity, because the cache budget is
        // stated in whole experts. A layer without containers adds up to 0.
        sum = checkedAdd(sum, readUnit(container, FetchGranularity::perExpert));
    }
    return checked(sum, "the bytes of one expert");
}

}  // namespace

// Fills a vector with SplitMix64 numbers. The state is the caller's and moves on by one step per
// value, so successive tokens get different vectors while the same seed repeats the whole
// sequence. A size of 0 or less gives an empty vector and leaves the state alone.
std::vector<float> ExpertStreamEngine::hiddenState(std::uint64_t& state, std::int64_t hiddenSize) {
    std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(0, hiddenSize)));
    for (float& value : values) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The shift leaves 24 bits, 0 to 2^24 - 1. Scaling by 2^-23 and subtracting 1 maps them
        // onto [-1, 1), where 2^23 becomes 0, and each result fits a float exactly.
        value = static_cast<float>(static_cast<double>(z >> 40) * 0x1p-23 - 1.0);
    }
    return values;
}

ExpertStreamEngine::ExpertStreamEngine(std::vector<FlagshipLayerStreams> layers, Configuration configuration,
                                       ModelShape shape, const RoutingTrace* trace)
    : layers_(std::move(layers)), configuration_(configuration), shape_(shape) {
    if (layers_.empty()) throw TinyK3Error::configuration("the engine needs at least one layer");
    if (configuration_.expertsPerDispatch < 2) configuration_.expertsPerDispatch = 1;
    // Refers to the stored member, so the width calculation below sees the corrected
    // expertsPerDispatch.
    const Configuration& c = configuration_;

    std::int64_t readsPerExpert = 1;
    std::int64_t moeLayers = 0;
    std::int64_t tilesPerExpertOfMoE = 0;  // the most tiles one expert has over its three containers
    for (const auto& layer : layers_) {
        for (const auto& [projection, container] : layer.containers) {
            // One pool serves all layers, so its slots must fit the largest read unit found in any
            // of them.
            expertSlotBytes_ = std::max(expertSlotBytes_, readUnit(container, c.granularity));
            if (c.granularity == FetchGranularity::perTile) {
                // Stays 1 for whole-expert reads; for tiles it is the largest count within a
                // single container, unlike tilesPerExpertOfMoE, which covers all three.
                readsPerExpert = std::max(readsPerExpert, container.tilesPerExpert);
            }
        }
        for (const auto& unit : layer.deterministic.units) {
            deterministicSlotBytes_ = std::max(deterministicSlotBytes_, unit.length);
        }
        largestExpertBytes_ = std::max(largestExpertBytes_, expertBytes(layer));
        if (!layer.containers.empty()) {
            ++moeLayers;
            tilesPerExpertOfMoE = std::max(tilesPerExpertOfMoE, layer.tilesPerExpert());
        }
    }
    // The slot count below divides by this size.
    if (expertSlotBytes_ < 1) throw TinyK3Error::configuration("expert containers describe a zero-byte read unit");

    const std::int64_t budgetBytes =
        checked(checkedMultiply(c.cacheBudgetExperts, largestExpertBytes_), "the expert cache budget");
    // A dispatch cannot be wider than the experts one token uses: 8 per token with 4 per dispatch
    // gives 4, and with 16 gives 8.
    dispatchWidth_ = std::max<std::int64_t>(1, std::min(shape_.expertsPerToken, c.expertsPerDispatch));
    const std::int64_t window = checked(checkedMultiply(std::int64_t{3}, c.readAhead), "the read-ahead window");
    // Counts the reads that may be held until an evaluation. Batched tile reads with 4 tiles per
    // expert and a width of 4 give 16; the per-expert program gives 1.
    const std::int64_t evaluation =
        c.gatherProgram == GatherProgram::batched
            ? checked(checkedMultiply(readsPerExpert, dispatchWidth_), "the evaluation interval")
            : 1;
    const std::int64_t held =
        checked(checkedAdd(window, checked(checkedMultiply(std::int64_t{2}, evaluation), "the evaluation interval")),
                "the expert pool");
    // Leaves the held slots at no more than three quarters of the pool. With readAhead 2 the
    // window is 6; an evaluation of 16 makes 6 + 32 = 38 held and 51 slots, and an evaluation of 1
    // makes 8 held and 11 slots.
    minimumSlots_ = static_cast<std::int64_t>(std::ceil(static_cast<double>(held) / 0.75));
    // The budget only ever raises the count. The division rounds down, so a budget smaller than
    // the minimum has no effect on the pool's size.
    const std::int64_t slots = std::max(minimumSlots_, budgetBytes / expertSlotBytes_);
    (void)PagedReadPlan::validate(slots, window, evaluation);

    CachePolicy policy = CachePolicy::none();
    if (c.cacheArm == CacheArm::lru) policy = CachePolicy::leastRecentlyUsed();
    if (c.cacheArm == CacheArm::pinnedHotSet) {
        if (trace == nullptr) {
            throw TinyK3Error::configuration("the pinned-hot-set arm needs the routing trace it is built from");
        }
        // Only the slots beyond the minimum hold pins, shared equally by the MoE layers; dense layers
        // have no experts to pin and take no share.
        const std::int64_t reads = c.granularity == FetchGranularity::perExpert ? 3 : tilesPerExpertOfMoE;
        // With 91 slots, a minimum of 11, 2 MoE layers and 3 reads per expert, each layer pins up
        // to 80 / 6 = 13 experts. An overflowing divisor becomes the maximum and so leaves no
        // pins.
        const std::int64_t perLayer =
            std::max<std::int64_t>(0, slots - minimumSlots_) /
            std::max<std::int64_t>(1, checkedMultiply(moeLayers, reads).value_or(engineMaxI64));
        std::set<RegionIdentity> identities;
        for (const auto& layer : layers_) {
            if (layer.containers.empty()) continue;
            const std::vector<std::int64_t> hot = trace->hotExperts(layer.layer, perLayer);
            pinnedExpertCount_ += static_cast<std::int64_t>(hot.size());
            for (const std::int64_t expert : hot) {
                // Regions are addressed by the container's slot, so the trace's expert number has
                // to be mapped first.
                const std::int64_t slot = layer.slot(expert);
                for (const ExpertProjection projection : allExpertProjections) {
                    // Uses the same region split as the configured granularity, so tile reads are
                    // pinned tile by tile. The set keeps a region once even if it comes up again.
                    for (const RegionDescriptor& region : expertRegions(layer.container(projection), slot)) {
                        identities.insert(region.identity);
                    }
                }
            }
        }
        pinnedRegionCount_ = static_cast<std::int64_t>(identities.size());
        policy = CachePolicy::pinnedHotSet(std::vector<RegionIdentity>(identities.begin(), identities.end()));
    }
    expertPool_ = BufferPool::create(BufferPoolConfiguration(slots, expertSlotBytes_, slotAlignment(), policy, false));

    // A readAhead of 2 needs 3 slots: two for units read ahead and one for the unit in use.
    const std::int64_t deterministicMinimum =
        checked(checkedAdd(c.readAhead, std::int64_t{1}), "the deterministic read-ahead window");
    if (c.deterministicSlotCount < deterministicMinimum) {
        throw TinyK3Error::configuration("deterministicSlotCount " + to_string(c.deterministicSlotCount) +
                                         " is below the read-ahead window plus one (" +
                                         to_string(deterministicMinimum) +
                                         "); the reader would wait for a slot only the consumer can free");
    }
    // The size is at least 1 because layers may have no deterministic units. The cache arm applies
    // to the expert pool only, so this pool keeps nothing.
    deterministicPool_ = BufferPool::create(BufferPoolConfiguration(c.deterministicSlotCount,
                                                                    std::max<std::int64_t>(1, deterministicSlotBytes_),
                                                                    slotAlignment(), CachePolicy::none(), false));
    // Each cache gets the full limit, so a maxLiveReaders of 6 allows 12 readers over both.
    expertReaders_ = std::make_unique<BoundedReaderCache>(c.maxLiveReaders);
    deterministicReaders_ = std::make_unique<BoundedReaderCache>(c.maxLiveReaders);

    for (const auto& layer : layers_) {
        // A missing role throws here, before any token is run. Dense layers get no schedule,
        // matching the branch in run that sends them to denseLayerStep.
        if (!layer.containers.empty()) schedules_.emplace(layer.layer, DeterministicSchedule::build(layer));
    }
    if (c.cacheArm == CacheArm::pinnedHotSet && pinnedExpertCount_ == 0) {
        notes_.emplace_back(
            "pinned-hot-set had no room to pin a whole expert at this budget; it degenerates to no-cache");
    }
}

ExpertStreamEngine::~ExpertStreamEngine() { shutdown(); }

// Folding comes after retireAll, when the cache has let its readers go, so their routes move into
// the ledger's running total and the ledger gives up its references.
void ExpertStreamEngine::shutdown() {
    if (expertReaders_) {
        expertReaders_->retireAll();
        expertRoutes_.foldReleased(*expertReaders_);
    }
    if (deterministicReaders_) {
        deterministicReaders_->retireAll();
        deterministicRoutes_.foldReleased(*deterministicReaders_);
    }
    if (expertPool_) expertPool_->dropCachedSlots();
    if (deterministicPool_) deterministicPool_->dropCachedSlots();
}

// Gives one region for a whole expert, or one per band in rising band order, so 3 tiles per expert
// give bands 0, 1 and 2.
std::vector<RegionDescriptor> ExpertStreamEngine::expertRegions(const Container& container, std::int64_t slot) const {
    if (configuration_.granularity == FetchGranularity::perExpert) return {container.expertRegion(slot)};
    std::vector<RegionDescriptor> regions;
    for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
        regions.push_back(container.tileRegion(slot, band));
    }
    return regions;
}

// The timing sums share one overflow flag, while expert and deterministic bytes below each have
// their own.
void ExpertStreamEngine::addTime(std::uint64_t& sum, std::uint64_t nanoseconds) {
    stickyBytes::add(sum, nanoseconds, timingAccountingOverflowed_);
}

void ExpertStreamEngine::addExpertBytes(std::uint64_t bytes) {
    stickyBytes::add(expertBytesRequested_, bytes, expertByteAccountingOverflowed_);
}

void ExpertStreamEngine::addDeterministicBytes(std::uint64_t bytes) {
    stickyBytes::add(deterministicBytesRequested_, bytes, deterministicByteAccountingOverflowed_);
}

void ExpertStreamEngine::countDispatch() {
    // Stops at the maximum without setting a flag.
    expertGatherDispatches_ = checkedAdd(expertGatherDispatches_, std::int64_t{1}).value_or(engineMaxI64);
}

// Counts the wait on both paths, so an acquisition that ends in an exception still shows in the
// waiting time, and the same exception goes on to the caller.
std::shared_ptr<SlotLease> ExpertStreamEngine::acquireTimed(TileReader& reader, const RegionDescriptor& region) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    try {
        std::shared_ptr<SlotLease> lease = reader.acquireRegion(region);
        addTime(acquireWaitNanoseconds_, MonotonicClock::nowNanoseconds() - start);
        return lease;
    } catch (...) {
        addTime(acquireWaitNanoseconds_, MonotonicClock::nowNanoseconds() - start);
        throw;
    }
}

namespace {

std::shared_ptr<TileReader> cachedReader(BoundedReaderCache& cache, UncachedRouteLedger& routes,
                                         const std::string& path, const ModelFileAccess& access,
                                         const std::shared_ptr<CodedRangeReader>& coded,
                                         const ExpertStreamConfiguration& c, const std::shared_ptr<BufferPool>& pool) {
    bool opened = false;
    // The opening function sets the flag, which tells a newly opened reader from one the cache
    // already had.
    std::shared_ptr<TileReader> reader = cache.reader(path, [&] {
        const int descriptor = access.open(path);
        opened = true;
        return TileReader::create(descriptor, path,
                                  TileReaderConfiguration{c.queueDepth, c.readAhead, c.noCache, c.slotAcquireTimeout},
                                  pool, {}, coded);
    });
    // Opening may have made the cache close other readers, so their routes are folded now. A
    // reader found in the cache is already tracked, and tracking it again would double its routes.
    if (opened) {
        routes.foldReleased(cache);
        routes.track(reader);
    }
    return reader;
}

}  // namespace

std::shared_ptr<TileReader> ExpertStreamEngine::deterministicReader(
    const FlagshipLayerStreams::DeterministicStream& stream) {
    return cachedReader(*deterministicReaders_, deterministicRoutes_, stream.path, stream.fileAccess,
                        stream.codedReader, configuration_, deterministicPool_);
}

// The pool is fixed when a reader is created, so expert and deterministic reads of the same path
// go through two readers, one in each cache.
std::shared_ptr<TileReader> ExpertStreamEngine::expertReader(const Container& container) {
    return cachedReader(*expertReaders_, expertRoutes_, container.path, container.fileAccess, container.codedReader,
                        configuration_, expertPool_);
}

// Covers the engine's whole life, not one run. An overflow in either cache or in their sum gives
// the maximum, which callers must not subtract from.
std::uint64_t ExpertStreamEngine::bytesReadSoFar(bool& overflowed) const {
    const ReaderCacheTotals experts = ReaderCacheTotals::of(*expertReaders_);
    const ReaderCacheTotals deterministic = ReaderCacheTotals::of(*deterministicReaders_);
    const auto sum = checkedAdd(experts.bytesRead, deterministic.bytesRead);
    overflowed = experts.byteCountOverflowed || deterministic.byteCountOverflowed || !sum;
    return overflowed ? engineMaxU64 : *sum;
}

ExpertStreamMetrics ExpertStreamEngine::run(const RoutingTrace& trace, std::optional<std::int64_t> tokens) {
    if (tokens && *tokens < 0) throw TinyK3Error::configuration("tokens " + to_string(*tokens) + " cannot be run");
    if (shape_.hiddenSize < 0) {
        throw TinyK3Error::configuration("hiddenSize " + to_string(shape_.hiddenSize) + " cannot be run");
    }
    tensor::set_cache_limit(static_cast<std::size_t>(std::max<std::int64_t>(0, configuration_.mlxCacheLimitBytes)));
    tensor::clear_cache();

    const std::int64_t count = tokens ? std::min(*tokens, trace.tokens) : trace.tokens;
    // By default 10 tokens give a length of 3 and windows of 3, 3, 3 and 1 tokens; 2 tokens give a
    // length of 1. With no tokens the loop is skipped and the metrics get no windows.
    const std::int64_t windowLength =
        configuration_.windowTokens >= 1 ? configuration_.windowTokens : std::max<std::int64_t>(1, count / 3);

    std::vector<ExpertStreamMetrics::Window> windows;
    bool baselineOverflowed = false;
    // Earlier runs may have left bytes in the totals, so each window subtracts a starting value.
    std::uint64_t baseline = bytesReadSoFar(baselineOverflowed);
    std::uint64_t windowStart = MonotonicClock::nowNanoseconds();
    std::int64_t windowFirst = 0;
    const std::uint64_t runStart = MonotonicClock::nowNanoseconds();
    std::uint64_t state = configuration_.hiddenStateSeed;

    for (std::int64_t t = 0; t < count; ++t) {
        const std::vector<float> values = hiddenState(state, shape_.hiddenSize);
        const tensor::array x(values.data(), {1, static_cast<int>(shape_.hiddenSize)}, tensor::float32);
        for (const auto& layer : layers_) {
            // Each layer gets the token's own x, not the previous layer's result, which is
            // evaluated and then dropped.
            tensor::array result = layer.containers.empty() ? denseLayerStep(layer, x) : layerStep(t, layer, x, trace);
            tensor::eval({result});
        }
        if ((t + 1) % windowLength == 0 || t + 1 == count) {
            // The time is taken before the byte totals are gathered, which keeps that bookkeeping
            // out of the window.
            const double seconds = MonotonicClock::secondsSince(windowStart);
            bool nowOverflowed = false;
            const std::uint64_t now = bytesReadSoFar(nowOverflowed);
            ExpertStreamMetrics::Window w;
            w.label = "tokens " + to_string(windowFirst) + "..<" + to_string(t + 1);
            w.firstToken = windowFirst;
            w.tokenCount = t + 1 - windowFirst;
            w.seconds = seconds;
            // A total below the baseline would wrap in the unsigned subtraction, so it counts as
            // an overflow too. The bytes and throughput are then 0 and say nothing about the real
            // reads.
            w.byteAccountingOverflowed = baselineOverflowed || nowOverflowed || now < baseline;
            w.bytesRead = w.byteAccountingOverflowed ? 0 : now - baseline;
            w.tokensPerSecond = seconds > 0 ? static_cast<double>(w.tokenCount) / seconds : 0;
            w.throughputMBPerSecond = seconds > 0 ? static_cast<double>(w.bytesRead) / seconds / 1'000'000.0 : 0;
            w.thermalState = std::string(ThermalState::currentName());
            windows.push_back(std::move(w));
            // Restarted after the bookkeeping, so the windows' seconds can add up to less than the
            // wall time of the run.
            windowStart = MonotonicClock::nowNanoseconds();
            windowFirst = t + 1;
            // The closing total opens the next window, so bytes read between the two clock
            // readings are still counted once.
            baseline = now;
            baselineOverflowed = nowOverflowed;
        }
    }
    const double wallSeconds = MonotonicClock::secondsSince(runStart);
    return makeMetrics(trace, count, std::move(windows), wallSeconds);
}

}  // namespace corvane
