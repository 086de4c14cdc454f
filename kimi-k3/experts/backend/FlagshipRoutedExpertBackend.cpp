#include "kimi-k3/experts/backend/FlagshipRoutedExpertBackend.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "experts/common/StickyByteCounters.hpp"
#include "kimi-k3/experts/backend/SlotTiles.hpp"
#include "kimi-k3/experts/readers/ReaderCacheTotals.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using std::to_string;

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t maxI64 = std::numeric_limits<std::int64_t>::max();

void countOne(std::int64_t& counter) { counter = checkedAdd(counter, std::int64_t{1}).value_or(maxI64); }

std::int64_t toSigned(std::uint64_t value, const char* what) {
    if (value > static_cast<std::uint64_t>(maxI64)) {
        throw TinyK3Error::configuration(std::string(what) + " " + to_string(value) + " does not fit a signed count");
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

FlagshipRoutedExpertBackend::ExpertUses FlagshipRoutedExpertBackend::expertUses(const ExpertSelection& selection) {
    ExpertUses uses;
    const std::size_t perToken = selection.empty() ? 0 : selection.front().size();
    if (perToken >
        static_cast<std::size_t>(std::numeric_limits<int>::max() / std::max<std::size_t>(1, selection.size())))
        throw TinyK3Error::configuration("the selection has more places than an array can index");
    uses.perToken = static_cast<int>(perToken);
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t t = 0; t < selection.size(); ++t) {
        if (selection[t].size() != perToken) {
            throw TinyK3Error::configuration("token " + to_string(t) + " selects " + to_string(selection[t].size()) +
                                             " experts where the first token selects " + to_string(perToken));
        }
        for (std::size_t choice = 0; choice < perToken; ++choice) {
            const std::int64_t expert = selection[t][choice];
            auto [found, inserted] = index.try_emplace(expert, uses.experts.size());
            if (inserted) uses.experts.push_back({expert, {}, {}});
            ExpertUses::Expert& use = uses.experts[found->second];
            use.tokens.push_back(static_cast<std::int32_t>(t));
            use.places.push_back(static_cast<std::int32_t>(t * perToken + choice));
        }
    }
    uses.rowOfPlace.assign(selection.size() * perToken, 0);
    std::int32_t row = 0;
    uses.inSelectionOrder = true;
    for (const ExpertUses::Expert& use : uses.experts) {
        for (const std::int32_t place : use.places) {
            uses.inSelectionOrder = uses.inSelectionOrder && place == row;
            uses.rowOfPlace[static_cast<std::size_t>(place)] = row++;
        }
    }
    return uses;
}

std::optional<std::int64_t> FlagshipRoutedExpertBackend::Configuration::minimumSlotCount() const {
    const auto twice = checkedMultiply(std::int64_t{2}, std::max<std::int64_t>(1, expertsPerDispatch));
    const auto thrice = checkedMultiply(std::int64_t{3}, readAhead);
    if (!twice || !thrice) return std::nullopt;
    return checkedAdd(*twice, *thrice);
}

FlagshipRoutedExpertBackend::FlagshipRoutedExpertBackend(std::vector<FlagshipLayerStreams> layers,
                                                         Configuration configuration,
                                                         SuccessfulReadObserver successfulReadObserver)
    : configuration_(configuration),
      layers_(std::move(layers)),
      successfulReadObserver_(std::move(successfulReadObserver)) {
    configuration_.expertsPerDispatch = std::max<std::int64_t>(1, configuration_.expertsPerDispatch);
    const Configuration& c = configuration_;

    // Every later lookup indexes the list by layer number: a gap or a repeat would serve one layer
    // another layer's experts.
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        if (layers_[i].layer != static_cast<std::int64_t>(i)) {
            throw TinyK3Error::configuration("the layers must be listed by layer number, 0 to " +
                                             to_string(layers_.size() - 1) + " each once; position " + to_string(i) +
                                             " holds layer " + to_string(layers_[i].layer));
        }
    }

    std::uint64_t largestRead = 0;
    bool anyContainers = false;
    for (const auto& layer : layers_) {
        if (layer.containers.empty()) continue;
        anyContainers = true;
        largestRead = std::max(largestRead, layer.maximumReadBytes(c.granularity));
    }
    if (!anyContainers) throw TinyK3Error::configuration("no layer in this artifact has expert containers");
    slotBytes_ = toSigned(largestRead, "the largest expert read of");

    if (c.maxLiveReaders < 3) {
        throw TinyK3Error::configuration("maxLiveReaders " + to_string(c.maxLiveReaders) +
                                         " is below the 3 readers one layer holds at once; the cache would evict a "
                                         "reader with an outstanding lease");
    }
    const std::optional<std::int64_t> minimum = c.minimumSlotCount();
    if (!minimum) {
        throw TinyK3Error::configuration("expertsPerDispatch " + to_string(c.expertsPerDispatch) + " and readAhead " +
                                         to_string(c.readAhead) + " need more pool slots than can be counted");
    }
    slotCount_ = c.slotCount.value_or(*minimum);
    if (c.slotCount && *c.slotCount < *minimum) {
        throw TinyK3Error::configuration(
            "a stated pool of " + to_string(*c.slotCount) + " slots is below the " + to_string(*minimum) +
            " this configuration needs \u2014 " + to_string(2 * c.expertsPerDispatch) +
            " for a dispatch and its predecessor plus 3 readers \u00d7 " + to_string(c.readAhead) + " read-ahead");
    }
    const auto served = checkedAdd(c.expertsPerDispatch, c.readAhead);
    if (!served || slotCount_ < *served) {
        throw TinyK3Error::configuration("a pool of " + to_string(slotCount_) + " slots cannot serve " +
                                         to_string(c.expertsPerDispatch) + " per dispatch plus " +
                                         to_string(c.readAhead) + " read-ahead");
    }
    // The readers would refuse these only when the first gather opens one, after a run has begun.
    TileReaderConfiguration{c.queueDepth, c.readAhead, c.noCache, c.slotAcquireTimeout}.validate();

    pool_ = BufferPool::create(
        BufferPoolConfiguration(slotCount_, slotBytes_, systemPageSize(), CachePolicy::none(), false));
    readers_ = std::make_unique<BoundedReaderCache>(c.maxLiveReaders);
}

FlagshipRoutedExpertBackend::~FlagshipRoutedExpertBackend() {
    // Readers first: their threads fill slots of the pool.
    if (readers_) readers_->retireAll();
}

void FlagshipRoutedExpertBackend::prefetch(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                           const ExpertSelection& selection) {
    if (!configuration_.prefetchExpertReads) return;
    if (layer < 0 || layer >= static_cast<std::int64_t>(layers_.size())) {
        throw TinyK3Error::configuration("layer " + to_string(layer) + " is outside this artifact");
    }
    const FlagshipLayerStreams& streams = layers_[static_cast<std::size_t>(layer)];
    for (const ExpertProjection projection : projections) {
        const FlagshipLayerStreams::ExpertContainer& container = streams.container(projection);
        readerFor(container)->schedule(regionsFor(streams, container, selection));
    }
}

std::vector<RegionDescriptor> FlagshipRoutedExpertBackend::regionsFor(
    const FlagshipLayerStreams& streams, const FlagshipLayerStreams::ExpertContainer& container,
    const ExpertSelection& selection) const {
    std::vector<RegionDescriptor> regions;
    for (const ExpertUses::Expert& use : expertUses(selection).experts) {
        {
            const std::int64_t slot = streams.slot(use.expert);
            if (configuration_.granularity == FetchGranularity::perExpert) {
                regions.push_back(container.expertRegion(slot));
            } else {
                for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                    regions.push_back(container.tileRegion(slot, band));
                }
            }
        }
    }
    return regions;
}

std::int64_t FlagshipRoutedExpertBackend::poolBytes() const {
    return checkedMultiply(slotBytes_, slotCount_).value_or(maxI64);
}

BufferPoolStatistics FlagshipRoutedExpertBackend::poolStatistics() const { return pool_->statistics(); }

SlotCensus FlagshipRoutedExpertBackend::poolCensus() const { return pool_->census(); }

void FlagshipRoutedExpertBackend::collectReaderStatistics() {
    readers_->retireAll();
    uncachedRoutes_.foldReleased(*readers_);
}

std::shared_ptr<TileReader> FlagshipRoutedExpertBackend::readerFor(
    const FlagshipLayerStreams::ExpertContainer& container) {
    bool opened = false;
    std::shared_ptr<TileReader> reader = readers_->reader(container.path, [&] {
        const int descriptor = container.fileAccess.open(container.path);
        const TileReaderConfiguration readerConfiguration{configuration_.queueDepth, configuration_.readAhead,
                                                          configuration_.noCache, configuration_.slotAcquireTimeout};
        opened = true;
        return TileReader::create(descriptor, container.path, readerConfiguration, pool_, successfulReadObserver_,
                                  container.codedReader, activity_);
    });
    if (opened) {
        uncachedRoutes_.foldReleased(*readers_);
        uncachedRoutes_.track(reader);
    }
    return reader;
}

void FlagshipRoutedExpertBackend::addTime(std::uint64_t& sum, std::uint64_t nanoseconds) {
    stickyBytes::add(sum, nanoseconds, timingAccountingOverflowed_);
}

void FlagshipRoutedExpertBackend::requestBytes(std::uint64_t bytes) {
    countOne(expertReadCount_);
    stickyBytes::add(expertBytesRequested_, bytes, byteAccountingOverflowed_);
}

std::shared_ptr<SlotLease> FlagshipRoutedExpertBackend::acquire(TileReader& reader, const RegionDescriptor& region) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    // A lease that is there already costs no wait on the meter.
    const bool waits = activity_ && !reader.isRegionReady(region);
    try {
        const ReadActivityMeter::Wait waiting(waits ? activity_.get() : nullptr);
        std::shared_ptr<SlotLease> lease = reader.acquireRegion(region);
        addTime(ioWaitNanoseconds_, MonotonicClock::nowNanoseconds() - start);
        return lease;
    } catch (...) {
        addTime(ioWaitNanoseconds_, MonotonicClock::nowNanoseconds() - start);
        throw;
    }
}

const FlagshipLayerStreams& FlagshipRoutedExpertBackend::layerStreams(std::int64_t layer) const {
    if (layer < 0 || layer >= static_cast<std::int64_t>(layers_.size())) {
        throw TinyK3Error::configuration("layer " + to_string(layer) + " is outside this artifact");
    }
    return layers_[static_cast<std::size_t>(layer)];
}

SlotTileAccount FlagshipRoutedExpertBackend::account(TileReader& reader) {
    return SlotTileAccount{[this](std::uint64_t bytes) { requestBytes(bytes); },
                           [this, &reader](const RegionDescriptor& region) { return acquire(reader, region); },
                           [&reader](const RegionDescriptor& region) { return reader.isRegionReady(region); },
                           [this](const std::function<void()>& products) {
                               const std::uint64_t start = MonotonicClock::nowNanoseconds();
                               try {
                                   products();
                               } catch (...) {
                                   addTime(gatherComputeNanoseconds_, MonotonicClock::nowNanoseconds() - start);
                                   throw;
                               }
                               addTime(gatherComputeNanoseconds_, MonotonicClock::nowNanoseconds() - start);
                           },
                           [this] { countOne(dispatchCount_); }};
}

ExpertTileFormat FlagshipRoutedExpertBackend::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    return slotTileFormat(layerStreams(layer).container(projection));
}

void FlagshipRoutedExpertBackend::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                                const std::vector<std::int64_t>& experts) {
    prefetch(layer, projections, ExpertSelection{experts});
}

void FlagshipRoutedExpertBackend::accountedGather(std::int64_t layer, const std::function<void()>& body) {
    countOne(gatherCount_);
    const GatherStart start{MonotonicClock::nowNanoseconds(),
                            ioWaitNanoseconds_,
                            gatherComputeNanoseconds_,
                            dispatchCount_,
                            expertReadCount_,
                            expertBytesRequested_,
                            byteAccountingOverflowed_};
    try {
        body();
        accountSplit(layer, start);
    } catch (...) {
        accountSplit(layer, start);
        throw;
    }
}

void FlagshipRoutedExpertBackend::landInGroups(std::int64_t layer, ExpertProjection projection,
                                               const std::vector<std::int64_t>& experts,
                                               const std::function<void(std::span<const LandedTile>)>& compute) {
    const FlagshipLayerStreams& streams = layerStreams(layer);
    const FlagshipLayerStreams::ExpertContainer& container = streams.container(projection);
    const std::shared_ptr<TileReader> reader = readerFor(container);
    if (configuration_.prefetchExpertReads) reader->schedule(regionsFor(streams, container, {experts}));
    std::vector<std::int64_t> slots;
    slots.reserve(experts.size());
    for (const std::int64_t expert : experts) {
        slots.push_back(streams.slot(expert));
        stickyBytes::add(distinctExpertBytes_, static_cast<std::uint64_t>(container.expertRegion(slots.back()).length),
                         byteAccountingOverflowed_);
    }
    // The pool holds expertsPerDispatch leases for a dispatch beside the readers' windows.
    forEachLandedSlotGroup(container, slots, configuration_.granularity,
                           static_cast<std::size_t>(std::max<std::int64_t>(1, configuration_.expertsPerDispatch)),
                           account(*reader), compute);
}

void FlagshipRoutedExpertBackend::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                                     const std::vector<std::int64_t>& experts,
                                                     const std::function<void(std::span<const LandedTile>)>& compute) {
    (void)layerStreams(layer).container(projection);
    accountedGather(layer, [&] { landInGroups(layer, projection, experts, compute); });
}

namespace {

// The backend's tiles without a gather's accounting: the gather that uses them accounts itself.
class UnaccountedTiles final : public RoutedExpertTiles {
public:
    using Land = std::function<void(std::int64_t, ExpertProjection, const std::vector<std::int64_t>&,
                                    const std::function<void(std::span<const LandedTile>)>&)>;
    UnaccountedTiles(RoutedExpertTiles& backend, Land land) : backend_(backend), land_(std::move(land)) {}
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override {
        return backend_.tileFormat(layer, projection);
    }
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const std::vector<std::int64_t>& experts) override {
        backend_.prefetchTiles(layer, projections, experts);
    }
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        land_(layer, projection, experts, compute);
    }

private:
    RoutedExpertTiles& backend_;
    Land land_;
};

}  // namespace

tensor::array FlagshipRoutedExpertBackend::runProjection(const tensor::array& input, std::int64_t layer,
                                                         ExpertProjection projection,
                                                         const ExpertSelection& selection) {
    return gather(input, layer, projection, selection);
}

tensor::array FlagshipRoutedExpertBackend::gather(const tensor::array& input, std::int64_t layer,
                                                  ExpertProjection projection, const ExpertSelection& selection) {
    const ExpertTileFormat format = tileFormat(layer, projection);
    std::optional<tensor::array> result;
    accountedGather(layer, [&] {
        const ExpertUses uses = expertUses(selection);
        const auto tokens = static_cast<int>(selection.size());
        const auto outFeatures = static_cast<int>(format.outFeaturesPerExpert());
        const auto places = static_cast<std::size_t>(uses.rowOfPlace.size());
        std::vector<std::int64_t> experts;
        for (const ExpertUses::Expert& use : uses.experts) experts.push_back(use.expert);
        if (experts.empty()) {
            landInGroups(layer, projection, experts, [](std::span<const LandedTile>) {});
            result = tensor::zeros({tokens, uses.perToken, 1, outFeatures});
            return;
        }
        // The reader first, so that a container it cannot open is the error a gather reports.
        (void)readerFor(layerStreams(layer).container(projection));
        tensor::array rows = tensor::contiguous(
            tensor::astype(tensor::reshape(input, {tokens, static_cast<int>(format.inFeatures)}), tensor::float32));
        rows.eval();
        // Expert-major: each distinct expert is read once and multiplies every row that chose it,
        // straight into the (token, choice) places of the result.
        auto* values = new float[places * static_cast<std::size_t>(outFeatures)]();
        result = tensor::array(values, {tokens, uses.perToken, 1, outFeatures}, tensor::float32,
                               [](void* data) { delete[] static_cast<float*>(data); });
        std::vector<GroupedExpertProducts::Use> products;
        for (std::size_t e = 0; e < uses.experts.size(); ++e) {
            for (std::size_t i = 0; i < uses.experts[e].places.size(); ++i) {
                products.push_back({e, uses.experts[e].tokens[i],
                                    values + static_cast<std::size_t>(uses.experts[e].places[i]) * outFeatures});
            }
        }
        UnaccountedTiles tiles(*this, [this](std::int64_t l, ExpertProjection p, const std::vector<std::int64_t>& e,
                                             const std::function<void(std::span<const LandedTile>)>& compute) {
            landInGroups(l, p, e, compute);
        });
        products_.run(tiles, layer, projection, experts, format, rows.data<float>(), tokens, products);
    });
    return *result;
}

void FlagshipRoutedExpertBackend::accountSplit(std::int64_t layer, const GatherStart& start) {
    auto [found, inserted] = layerSplits_.try_emplace(layer);
    ExpertPhaseMetrics::LayerSplit& split = found->second;
    if (inserted) {
        split.layer = layer;
        layerOrder_.push_back(layer);
    }
    const std::uint64_t now = MonotonicClock::nowNanoseconds();
    addTime(phaseNanoseconds_, now - start.startNanoseconds);
    const auto grown = [&](std::uint64_t before, std::uint64_t after) -> double {
        if (after < before) {
            timingAccountingOverflowed_ = true;
            return 0;
        }
        return static_cast<double>(after - before) / 1e9;
    };
    split.phaseSeconds += grown(start.startNanoseconds, now);
    split.ioWaitSeconds += grown(start.ioWaitNanoseconds, ioWaitNanoseconds_);
    split.gatherComputeSeconds += grown(start.gatherComputeNanoseconds, gatherComputeNanoseconds_);
    split.dispatchCount =
        checkedAdd(split.dispatchCount, std::max<std::int64_t>(0, dispatchCount_ - start.dispatchCount))
            .value_or(maxI64);
    split.readCount = checkedAdd(split.readCount, std::max<std::int64_t>(0, expertReadCount_ - start.expertReadCount))
                          .value_or(maxI64);
    const bool wentBack = expertBytesRequested_ < start.expertBytesRequested;
    const auto total =
        wentBack ? std::nullopt : checkedAdd(split.bytesRequested, expertBytesRequested_ - start.expertBytesRequested);
    if (start.byteAccountingOverflowed || byteAccountingOverflowed_ || !total) {
        split.bytesRequested = maxU64;
        byteAccountingOverflowed_ = true;
    } else {
        split.bytesRequested = *total;
    }
}

ExpertPhaseMetrics FlagshipRoutedExpertBackend::phaseMetrics() const {
    const ReaderCacheTotals totals = ReaderCacheTotals::countsOf(*readers_);
    const BufferPoolStatistics pool = pool_->statistics();
    ExpertPhaseMetrics m;
    m.granularity = configuration_.granularity == FetchGranularity::perExpert ? ExpertPhaseMetrics::perExpertContiguous
                                                                              : ExpertPhaseMetrics::perTile;
    m.queueDepth = configuration_.queueDepth;
    m.readAhead = configuration_.readAhead;
    m.expertsPerDispatch = configuration_.expertsPerDispatch;
    m.prefetchExpertsAhead = configuration_.prefetchExpertReads ? configuration_.readAhead : 0;
    m.poolSlotCount = slotCount_;
    m.poolSlotBytes = slotBytes_;
    m.poolBudgetBytes = poolBytes();
    m.gatherCallCount = gatherCount_;
    m.dispatchCount = dispatchCount_;
    m.expertReadCount = expertReadCount_;
    m.expertBytesRequested = expertBytesRequested_;
    m.expertBytesRead = totals.bytesRead;
    m.byteAccountingOverflowed = byteAccountingOverflowed_ || totals.byteCountOverflowed;
    m.readErrorCount = totals.errorCount;
    m.phaseSeconds = static_cast<double>(phaseNanoseconds_) / 1e9;
    m.ioWaitSeconds = static_cast<double>(ioWaitNanoseconds_) / 1e9;
    m.gatherComputeSeconds = static_cast<double>(gatherComputeNanoseconds_) / 1e9;
    m.timingAccountingOverflowed =
        timingAccountingOverflowed_ || totals.latencySumOverflowed || pool.blockedTimeOverflowed;
    m.fetchBusySeconds = static_cast<double>(totals.latencyNanoseconds) / 1e9;
    m.backpressureStallSeconds = std::max(totals.slotWaitSeconds, pool.blockedSeconds);
    m.backpressureStallCount = pool.blockedAcquireCount;
    m.poolPeakInUseSlots = pool.peakInUseSlots;
    m.poolPeakInUseBytes = pool.peakInUseBytes;
    m.poolFaults = pool.faults;
    for (const std::int64_t layer : layerOrder_) {
        if (const auto found = layerSplits_.find(layer); found != layerSplits_.end())
            m.perLayer.push_back(found->second);
    }
    if (configuration_.noCache) m.uncachedReads = uncachedRoutes_.total();
    return m;
}

}  // namespace corvane
